#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvid {

inline constexpr std::string_view kWrongPasswordText = "密码错误";
// Every address waits: too many failures from all of them together.
inline constexpr std::string_view kLoginPausedText = "尝试次数过多，请稍后再试";
// The form a page is sent back to when its session ended with a restart of the server.
inline constexpr std::string_view kRestartedText = "服务已重启，请重新输入访问密码";
// The query of /login that asks for kRestartedText.
inline constexpr std::string_view kRestartedQuery = "restarted";

// A refused attempt, with the limiter's wait in whole seconds (rounded up). The same text for an
// address's own limit and for the limit of all addresses together.
std::string too_many_attempts_text(std::chrono::seconds wait);

// The login form served at /login when an access password is set: a page of its own in the
// colours of the main page, posting the field `password` back to /login. `notice` (plain
// text, shown under the button; empty: none) must be one of the texts above, never anything a
// client sent.
std::string login_page_document(std::string_view notice = {});

}  // namespace corvid
