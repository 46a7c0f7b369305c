/*
 * Builds the start-up texts as strings and prints nothing itself; the caller writes them to the
 * console.
 */
#include "app/banner.hpp"

namespace corvid {

std::string banner_text(std::size_t task_count) {
  std::string count = std::to_string(task_count);
  // Without this test the unsigned subtraction would wrap round for five digits or more; a count
  // of 42 gets two spaces in front.
  if (count.size() < 4)
    count.insert(0, 4 - count.size(), ' ');
  const std::string count_line = "│  历史任务: " + count + " 条                  │\n";
  return "┌─────────────────────────────────────┐\n"
         "│       Corvidpaintdesk  v0.1.0       │\n"
         "├─────────────────────────────────────┤\n" +
         count_line + "└─────────────────────────────────────┘\n";
}

std::string access_line(std::uint16_t port, bool password_in_force) {
  std::string text = "\n  访问地址: http://localhost:" + std::to_string(port) + "\n";
  if (password_in_force)
    text += "  访问密码: 已启用\n";
  return text + "\n";
}

}  // namespace corvid
