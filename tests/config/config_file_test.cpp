/*
 * Pins which settings are taken from a configuration file and which lines are passed over. The
 * line rules are tested on strings through parse_config_text, and the handling of missing, damaged
 * or unusual files on a real path through read_config_file. Expected results are mostly whole
 * PartialConfig values, so a setting that appears by mistake fails a case just as a missing one
 * does.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config_file.hpp"
#include "config/runtime_config.hpp"
#include "support/temp_dir.hpp"

namespace corvid {

// Shows a failing comparison readably.
void PrintTo(const PartialConfig& c, std::ostream* os) {
  // Prints an absent setting differently from any value, so a port of 0 and no port at all can be
  // told apart in a failure.
  auto show = [&](const char* name, const auto& v) {
    *os << name << "=";
    if (v)
      *os << testing::PrintToString(*v);
    else
      *os << "(absent)";
    *os << " ";
  };
  show("key", c.api_key);
  show("url", c.api_url);
  show("port", c.port);
  show("limit", c.max_concurrent);
  // Only the presence of a password is printed, never its text; two different passwords therefore
  // look alike in the output.
  show("password", c.access_password.transform([](const std::string&) { return "(set)"; }));
}

namespace {

struct FileCase {
  const char* name;
  std::string text;
  PartialConfig expected;
};

// Takes an optional so that a case can also expect no port; the other helpers here always set
// their one field.
PartialConfig with_port(std::optional<std::uint16_t> port) {
  PartialConfig c;
  c.port = port;
  return c;
}
PartialConfig with_key(std::string key) {
  PartialConfig c;
  c.api_key = std::move(key);
  return c;
}
PartialConfig with_password(std::string password) {
  PartialConfig c;
  c.access_password = std::move(password);
  return c;
}
PartialConfig with_url(std::string url) {
  PartialConfig c;
  c.api_url = std::move(url);
  return c;
}

TEST(ParseConfigText, AppliesTheLineRules) {
  PartialConfig all;
  all.api_key = "k1";
  all.api_url = "http://h:1";
  all.port = 8080;
  all.max_concurrent = 7;
  PartialConfig big_limit;
  big_limit.max_concurrent = 18446744073709551615ull;

  // A line is split at its first "=", so "API_KEY=a=b==" gives "a=b==". "#" starts a comment only
  // as the first non-blank character; in "PORT=80 # web" it belongs to the value, which is then no
  // number. An invalid number clears an earlier one ("PORT=80" then "PORT=eighty" leaves no port),
  // whereas an empty value leaves the earlier one in place. A second byte-order mark becomes part
  // of the key, which is then unknown.
  const FileCase cases[] = {
      {"empty", "", {}},
      {"all four keys", "API_KEY=k1\nAPI_URL=http://h:1\nPORT=8080\nMAX_CONCURRENT=7\n", all},
      {"no final line feed", "API_KEY=k1\nAPI_URL=http://h:1\nPORT=8080\nMAX_CONCURRENT=7", all},
      {"carriage returns", "API_KEY=k1\r\nAPI_URL=http://h:1\r\nPORT=8080\r\nMAX_CONCURRENT=7\r\n",
       all},
      {"spaces around =", "PORT = 80", with_port(80)},
      {"tabs and ideographic spaces", "\t PORT\u3000=\u00A080\u2003", with_port(80)},
      {"plus sign", "PORT=+80", with_port(80)},
      {"port too big", "PORT=65536", {}},
      {"port with a remark", "PORT=80 # web", {}},
      {"valid then invalid port", "PORT=80\nPORT=eighty\n", {}},
      {"invalid then valid port", "PORT=x\nPORT=81\n", with_port(81)},
      {"empty value changes nothing", "PORT=80\nPORT=\nPORT=   \n", with_port(80)},
      {"zero port", "PORT=0", with_port(0)},
      {"largest limit", "MAX_CONCURRENT=18446744073709551615", big_limit},
      {"limit overflow", "MAX_CONCURRENT=18446744073709551616", {}},
      {"comment", "#PORT=80", {}},
      {"indented comment", "   # PORT=80", {}},
      {"comment after blanks in full width", "\u3000#PORT=80", {}},
      {"export word", "export PORT=80", {}},
      {"lower-case key", "port=80\napi_key=x", {}},
      {"unknown key", "HOST=1.2.3.4", {}},
      {"line without =", "PORT 80\nAPI_KEY", {}},
      {"value keeps further =", "API_KEY=a=b==", with_key("a=b==")},
      {"value keeps quotes", "API_KEY=\"abc\"", with_key("\"abc\"")},
      {"value trimmed", "API_KEY=  k y  ", with_key("k y")},
      {"last line wins", "API_KEY=first\nAPI_KEY=second", with_key("second")},
      {"empty key value keeps earlier", "API_KEY=first\nAPI_KEY=", with_key("first")},
      {"byte-order mark is skipped", "\uFEFFAPI_URL=u", with_url("u")},
      {"only a leading byte-order mark", "\uFEFF\uFEFFAPI_URL=u", {}},
      {"a GBK comment costs only its line", "# \xCE\xD2\xB5\xC4\xC3\xDC\xC2\xEB\nAPI_KEY=k",
       with_key("k")},
      {"a line not UTF-8 is passed over alone", "API_KEY=k\nAPI_URL=\xFF\nPORT=x\xC0\n",
       with_key("k")},
      {"empty key", "=value", {}},
      {"blank lines", "\n\n   \n\r\nPORT=5\n\n", with_port(5)},
      {"lone carriage return is white space", "PORT=80\r", with_port(80)},
      {"access password", "ACCESS_PASSWORD= p=w \"d\" ", with_password("p=w \"d\"")},
      {"empty access password keeps earlier",
       "ACCESS_PASSWORD=a\nACCESS_PASSWORD=", with_password("a")},
      {"lower-case password key", "access_password=a", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_config_text(c.text), c.expected) << c.name;
  }
}

// A password line that cannot be read is noted whatever else the file says, so start-up can
// refuse to run open; a comment that merely mentions it is not such a line.
TEST(ParseConfigText, AnUnreadablePasswordLineIsNoted) {
  struct Case {
    const char* name;
    std::string text;
    bool unreadable;
  };
  // The key has to match as a whole and be followed by "=", so ACCESS_PASSWORD_OLD does not count.
  // In the BOM case the literal is split in two because a \x escape takes every hex digit that
  // follows, and the "A" of ACCESS would be read as one.
  const Case cases[] = {
      {"GBK value", "ACCESS_PASSWORD=\xC3\xDC\xC2\xEB\n", true},
      {"GBK value with blanks around the key", " \tACCESS_PASSWORD \t= \xFF\r\n", true},
      {"before a valid password line", "ACCESS_PASSWORD=\xFF\nACCESS_PASSWORD=fine-password\n",
       true},
      {"after a valid password line", "ACCESS_PASSWORD=fine-password\nACCESS_PASSWORD=\xFF", true},
      {"after a BOM",
       "\xEF\xBB\xBF"
       "ACCESS_PASSWORD=\xFF",
       true},
      {"a GBK comment about it", "# ACCESS_PASSWORD=\xC3\xDC\xC2\xEB\n", false},
      {"another key not UTF-8", "API_KEY=\xFF\nACCESS_PASSWORD=fine-password\n", false},
      {"a longer key", "ACCESS_PASSWORD_OLD=\xFF\n", false},
      {"no =", "ACCESS_PASSWORD \xFF\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_config_text(c.text).access_password_unreadable, c.unreadable) << c.name;
}

// The first argument holds the command line's settings, the second the file's; a password in the
// first is ignored.
TEST(ResolveConfig, TakesTheAccessPasswordFromTheFileOnly) {
  EXPECT_EQ(resolve_config({}, {}).access_password, "");
  EXPECT_EQ(resolve_config(with_password("cli"), with_password("file")).access_password, "file");
}

TEST(ReadConfigFile, ReadsTheFileAndPassesOverWhatItCannotUse) {
  test::TempDir dir;
  const auto file = dir / "配置.env";

  EXPECT_EQ(read_config_file(file), PartialConfig{}) << "missing file";

  test::write_file(file, "API_KEY=secret\r\nPORT=9000\r\n");
  PartialConfig expected;
  expected.api_key = "secret";
  expected.port = 9000;
  EXPECT_EQ(read_config_file(file), expected);

  test::write_file(file,
                   "\xEF\xBB\xBF# \xCE\xD2\xB5\xC4\xC3\xDC\xC2\xEB\r\nPORT=9000\r\n"
                   "ACCESS_PASSWORD=twelve chars\r\nAPI_URL=\xFF\xFE\n");
  PartialConfig guarded = with_port(9000);
  guarded.access_password = "twelve chars";
  EXPECT_EQ(read_config_file(file), guarded) << "a BOM and GBK lines: the others still count";

  // The length is given because the text contains a zero byte, at which a string built from the
  // bare literal would end: 10 bytes for the port line, 3 control bytes and 9 for the rest.
  test::write_file(file, std::string("PORT=9000\n\0\x01\x02 garbage\n", 22));
  EXPECT_EQ(read_config_file(file), with_port(9000)) << "control bytes are still UTF-8";

  // The file has to go first, as a directory cannot be created over it.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(read_config_file(file), PartialConfig{}) << "a directory in its place";

  std::filesystem::remove(file);
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that waits
  // would hang here. The ASSERT matters: if no FIFO were made, the missing path would also give an
  // empty configuration and the check below would pass without testing anything.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_config_file(file), PartialConfig{}) << "a FIFO without writer: no wait";
}

}  // namespace
}  // namespace corvid
