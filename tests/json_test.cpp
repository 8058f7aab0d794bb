/*
 * Runs `kr json pretty` on small inputs and compares exit status, output streams and files with
 * the exact expected text. With -s or --str the JSON comes from the argument or the pipe and the
 * result is printed; without them the argument or the pipe names a file, which is rewritten with
 * nothing printed. A Scratch holds the working files and starts the command. The terminal case
 * forks by itself instead, because standard input must be a pseudo-terminal there, not supplied
 * text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e.h"

namespace {

using e2e::RunOptions;
using e2e::Scratch;

TEST(JsonPretty, PrintsTextFromTheArgumentOrThePipe) {
  static const struct {
    std::vector<std::string> args;
    // A row that leaves out err expects success: the loop turns an empty err into status 0 and a
    // filled one into status 1.
    std::string stdin_data, out, err = "";
  } cases[] = {
      {{"json", "pretty", "-s", R"({"a":[1,2]})"}, "", "{\n  \"a\": [\n    1,\n    2\n  ]\n}\n"},
      {{"json", "pretty", "--str", " [-0.50, 1.0e+10, \"\\u00e9\\/\", {}, []] "}, "",
       "[\n  -0.50,\n  1.0e+10,\n  \"\\u00e9\\/\",\n  {},\n  []\n] \n"},
      // The piped line break is white space after the value: it stays.
      {{"json", "pretty", "-s"}, "{\"b\":1,\"a\":2}\n", "{\n  \"b\": 1,\n  \"a\": 2\n}\n\n"},
      // An argument wins over the pipe.
      {{"json", "pretty", "-s", "[]"}, "{}", "[]\n"},
      // Failures: the reason on standard error, status 1, no output.
      {{"json", "pretty", "-s", "[1,2"}, "", "", "unexpected end of JSON input\n"},
      {{"json", "pretty", "-s", R"({"a":1,"bc"])"}, "", "",
       "invalid character ']' after object key at offset 12\n"},
      {{"json", "pretty", "-s"}, "{\"a\":", "", "unexpected end of JSON input\n"},
      {{"json", "pretty", "-s"}, "", "", "please specify filename or json string\n"},
      {{"json", "pretty"}, "", "", "please specify filename or json string\n"},
  };
  Scratch s;
  for (const auto& c : cases) {
    auto r = s.Kr(c.args, RunOptions{.stdin_data = c.stdin_data});
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST(JsonPretty, ReadsALongPipeToItsEnd) {
  std::string in = "[", want = "[";
  for (int i = 0; i < 100000; i++) {
    std::string item = "{\"id\":" + std::to_string(i) + ",\"name\":\"item number " +
                       std::to_string(i) + "\"}";
    in += (i ? "," : "") + item;
    // The comma goes before the line break, and i = 0 gets none, so the last item is not followed
    // by one.
    want += std::string(i ? "," : "") + "\n  {\n    \"id\": " + std::to_string(i) +
            ",\n    \"name\": \"item number " + std::to_string(i) + "\"\n  }";
  }
  in += "]";
  want += "\n]\n";
  // The text is 3,977,781 bytes, far more than the 64 KiB a Linux pipe holds by default, so one
  // read cannot take it all.
  ASSERT_GT(in.size(), 3u << 20);
  Scratch s;
  auto r = s.Kr({"json", "pretty", "-s"}, RunOptions{.stdin_data = in});
  EXPECT_EQ(r.status, 0);
  // Compared with == so that a mismatch prints 200 bytes, not megabytes of both strings.
  EXPECT_TRUE(r.out == want) << r.out.substr(0, 200);
}

TEST(JsonPretty, RewritesAFileNamedByArgumentOrPipe) {
  const std::string in = "{\"k\":[true,null]}\n";
  // The one line break at the end is the input's own. Printing with -s adds another; rewriting a
  // file does not.
  const std::string want = "{\n  \"k\": [\n    true,\n    null\n  ]\n}\n";
  static const struct {
    std::vector<std::string> args;
    // A piped file name counts without its line ending, be it LF, CRLF or none.
    std::string stdin_data;
  } cases[] = {
      {{"json", "pretty", "data.json"}, ""},
      {{"json", "pretty"}, "data.json\n"},
      {{"json", "pretty"}, "data.json\r\n"},
      {{"json", "pretty"}, "data.json"},
  };
  Scratch s;
  for (const auto& c : cases) {
    // Written anew for each case: on a file the case before had already formatted, a command that
    // did nothing would pass.
    s.Write("data.json", in);
    // 0640 differs from the 0644 a new file gets under the common umask 022, so a lost mode shows.
    ASSERT_EQ(::chmod(s.Path("data.json").c_str(), 0640), 0);
    auto r = s.Kr(c.args, RunOptions{.stdin_data = c.stdin_data});
    EXPECT_EQ(r.status, 0) << c.stdin_data;
    EXPECT_EQ(r.out, "") << c.stdin_data;
    EXPECT_EQ(s.Read("data.json"), want) << c.stdin_data;
    EXPECT_EQ(e2e::Mode(s.Path("data.json")), 0640) << c.stdin_data;
  }
}

TEST(JsonPretty, LeavesAFileItCannotRewrite) {
  static const struct {
    // Here out is what standard error must hold. Offsets count bytes from 1: in {"a":1}} the
    // second closing brace is the eighth byte, hence offset 8.
    std::string content, out;
  } cases[] = {
      {"[1,2", "unexpected end of JSON input\n"},
      {"{\"a\":1}}", "invalid character '}' after top-level value at offset 8\n"},
      {"{\"a\":\"tab\there\"}", "invalid character '\\t' in string literal at offset 10\n"},
  };
  Scratch s;
  for (const auto& c : cases) {
    s.Write("data.json", c.content);
    auto r = s.Kr({"json", "pretty", "data.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.out);
    EXPECT_EQ(s.Read("data.json"), c.content);
  }
  auto r = s.Kr({"json", "pretty"}, RunOptions{.stdin_data = "nosuch.json\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "open nosuch.json: No such file or directory\n");
}

// Runs `kr json pretty` with a terminal as standard input and returns what
// it prints, or "(still waiting)" when it does not end within a minute.
std::string runOnTerminal(const Scratch& s) {
  // The master side stays open until the child is reaped. Closing it sooner would hang up the
  // terminal, and a child reading it would stop waiting.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "(no pty)";
  std::string terminal = ::ptsname(master);
  int out[2];
  if (::pipe(out) != 0) return "(no pipe)";
  // The strings behind envp and argv are built before the fork and must outlive it, as both arrays
  // only point into them.
  std::string home = "HOME=" + s.home();
  std::vector<char*> envp = {home.data(), nullptr};
  std::string binary = KR_BINARY;
  std::vector<std::string> args = {binary, "json", "pretty"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int tty = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
    // A child that fails to set up or to exec leaves by _exit and prints nothing, so the caller
    // gets an empty text.
    if (tty < 0 || ::chdir(s.work().c_str()) != 0) ::_exit(126);
    ::dup2(tty, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  pollfd p{out[0], POLLIN, 0};
  bool done = false;
  // A timeout or a failed poll leaves done false, which leads to the kill below.
  while (!done && ::poll(&p, 1, 60000) > 0) {
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file comes only when no write end is open, which is why the parent closed its own
    // copy first.
    if (n <= 0) {
      done = true;
    } else {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  // The kill has to come before waitpid, which would otherwise block on a child still waiting for
  // input.
  if (!done) {
    ::kill(pid, SIGKILL);
    text = "(still waiting)";
  }
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  ::close(master);
  return text;
}

TEST(JsonPretty, TakesATerminalAsNoInput) {
  Scratch s;
  EXPECT_EQ(runOnTerminal(s), "please specify filename or json string\n");
}

TEST(JsonPretty, TakesAtMostOneArgument) {
  Scratch s;
  auto r = s.Kr({"json", "pretty", "a.json", "b.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: accepts at most 1 arg(s), received 2\nRun 'kr json pretty --help' for usage.\n");
  r = s.Kr({"json"});
  EXPECT_EQ(r.status, 0);
  // The line breaks on both sides pin the whole help line while leaving the rest of the help free
  // to change.
  EXPECT_NE(r.out.find("\n  pretty      pretty json string or json file\n"), std::string::npos)
      << r.out;
}

}  // namespace
