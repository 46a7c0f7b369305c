#pragma once

#include <string>
#include <string_view>

namespace corvid {

inline constexpr std::string_view kWrongPasswordText = "密码错误";
inline constexpr std::string_view kTooManyAttemptsText = "尝试次数过多，请稍后再试";
// Every address waits: too many failures from all of them together.
inline constexpr std::string_view kLoginPausedText = "尝试次数过多，请稍后再试";

// The login form served at /login when an access password is set: a page of its own in the
// colours of the main page, posting the field `password` back to /login. `notice` (plain
// text, shown under the button; empty: none) must be one of the texts above, never anything a
// client sent.
std::string login_page_document(std::string_view notice = {});

}  // namespace corvid
