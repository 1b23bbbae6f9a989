/*
 * Checks the text form of uuid4, its uniqueness over many draws, and that a forked process draws
 * different values.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "core/uuid.hpp"

namespace {

TEST(Uuid4, CanonicalVersion4Form) {
  for (int i = 0; i < 1000; ++i) {
    std::string u = sorvex::core::uuid4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4');
    // The variant bits are binary 10, so this digit runs from 8 (1000) to b (1011).
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
  }
}

TEST(Uuid4, NoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(seen.insert(sorvex::core::uuid4()).second);
}

// A forked child must not replay the parent's buffered random bytes.
TEST(Uuid4, ParentAndForkedChildDiffer) {
  sorvex::core::uuid4();  // fill the parent's buffer
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string u = sorvex::core::uuid4();
    ssize_t w = write(fds[1], u.data(), u.size());
    // _exit skips the copied test runner's cleanup and reporting, so the parent alone judges the
    // result.
    _exit(w == 36 ? 0 : 1);
  }
  std::string parent = sorvex::core::uuid4();
  char buf[36];
  // 36 bytes are below PIPE_BUF, so the child's write arrives whole and one read gets it.
  ASSERT_EQ(read(fds[0], buf, 36), 36);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(parent, std::string(buf, 36));
}

}  // namespace
