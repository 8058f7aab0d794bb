#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/e2e.h"

namespace {

TEST(ShellTest, RootHelpAndStateDirectory) {
  e2e::Scratch s;
  auto r = s.Kr({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Korvo is a tool for managing my personal development environment"),
            std::string::npos);
  EXPECT_EQ(e2e::Mode(s.home() + "/.korvo"), 0700);
}

TEST(ShellTest, BackgroundProcessSeesOutput) {
  e2e::Process p("/bin/sh", {"-c", "echo ready; sleep 5"});
  EXPECT_TRUE(p.WaitForOutput("ready", 5000));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(5000), 128 + SIGTERM);
}

}  // namespace
