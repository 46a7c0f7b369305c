/*
 * Builds the login page as one string from two fixed pieces with an optional notice between them,
 * and words the message for a refused attempt. kHead ends inside the open form and kTail closes
 * it, so the pieces are only valid HTML when joined in that order. The styles are inline, so the
 * form can be shown without fetching a stylesheet.
 */
#include "web/access/login_page.hpp"

#include <string>

namespace corvid {

namespace {

// The colours and font of the main page's theme (gray-900 ground, gray-800 card, indigo
// button), written out so that this page needs nothing from the page bundle.
constexpr std::string_view kHead = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Corvidpaintdesk</title>
<style>
html,body{margin:0;height:100%;background:oklch(21% .034 264.665);color:#fff;
font-family:ui-sans-serif,system-ui,sans-serif,"Apple Color Emoji","Segoe UI Emoji","Segoe UI Symbol","Noto Color Emoji";
-webkit-font-smoothing:antialiased}
body{display:flex;align-items:center;justify-content:center}
form{box-sizing:border-box;width:min(22rem,calc(100% - 2rem));padding:2rem;border-radius:.75rem;
background:oklch(27.8% .033 256.848);display:flex;flex-direction:column;gap:1rem}
h1{margin:0 0 .5rem;text-align:center;font-size:1.5rem;font-weight:700;letter-spacing:-.025em}
input{box-sizing:border-box;width:100%;padding:.5rem .75rem;border:1px solid oklch(37.3% .034 259.733);
border-radius:.5rem;background:oklch(21% .034 264.665);color:#fff;font:inherit;outline:none}
input::placeholder{color:oklch(55.1% .027 264.364)}
input:focus{border-color:oklch(58.5% .233 277.117)}
button{padding:.5rem;border:0;border-radius:.5rem;background:oklch(51.1% .262 276.966);color:#fff;
font:inherit;font-weight:500;cursor:pointer}
button:hover{background:oklch(58.5% .233 277.117)}
p{margin:0;text-align:center;font-size:.875rem;color:oklch(70.4% .191 22.216)}
</style>
</head>
<body>
<form method="post" action="/login">
<h1>Corvidpaintdesk</h1>
<input type="password" name="password" placeholder="访问密码" aria-label="访问密码" autocomplete="current-password" required autofocus>
<button type="submit">进入</button>
)";

// Begins with the closing form tag because kHead leaves the form open; whatever goes between them
// becomes the form's last child.
constexpr std::string_view kTail = R"(</form>
</body>
</html>
)";

}  // namespace

// Expects a wait already rounded to whole seconds: 40 s puts "40" in the sentence.
std::string too_many_attempts_text(std::chrono::seconds wait) {
  return "尝试次数过多，请 " + std::to_string(wait.count()) + " 秒后再试";
}

std::string login_page_document(std::string_view notice) {
  std::string document(kHead);
  // An empty notice adds no paragraph, so the form has no blank gap. The text is appended without
  // HTML escaping, so a "<" in it would be read as markup.
  if (!notice.empty())
    document.append("<p role=\"alert\">").append(notice).append("</p>\n");
  document.append(kTail);
  return document;
}

}  // namespace corvid
