// HeadlessOutputTest.cpp
// Standard output of headless running: an output that is not read holds up no writer; what did
// not fit is dropped whole, counted, and told once where it was missed when the output is read again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "shell/ovHeadlessOutput.h"

namespace {

// A pipe whose reader has stopped: its room (one page) is already full.
struct StalledPipe {
  StalledPipe() {
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (write(fds[1], filler.data(), filler.size()) > 0 || errno == EINTR) {
    }
    // The writer under test gets an ordinary blocking descriptor, as standard output is.
    fcntl(fds[1], F_SETFL, 0);
  }
  ~StalledPipe() {
    for (int fd : fds) close(fd);
  }
  // Reads until `end` has come or nothing more comes for a while.
  std::string ReadUntil(const std::string& end) {
    std::string text;
    char buffer[4096];
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return text;
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() >= end.size() && text.find(end) != std::string::npos) return text;
    }
  }
  int fds[2] = {-1, -1};
};

std::string Line(int n) { return "Cable 1: line " + std::to_string(n) + "\n"; }

TEST(HeadlessOutput, AnOutputNotReadHoldsUpNoWriterAndTheDroppedLinesAreToldOnceItIsReadAgain) {
  StalledPipe out;
  ovHeadlessOutput output(out.fds[1], 1024);
  // Every write returns although the pipe takes nothing: a writer that waited would hang here.
  const int kLines = 200;
  for (int n = 0; n < kLines; ++n) output.Write(Line(n));
  const unsigned long long dropped = output.DroppedLines();
  ASSERT_GT(dropped, 0u);
  ASSERT_LT(dropped, static_cast<unsigned long long>(kLines));
  EXPECT_FALSE(output.Flush(std::chrono::milliseconds(100))) << "the pipe is still full";

  // Read again: the filler, then the lines that fitted in order, then the note, once.
  const std::string note = ovHeadlessOutput::DroppedLine(dropped);
  EXPECT_EQ(std::to_string(dropped) + " lines dropped: the output was not read\n", note);
  std::string text = out.ReadUntil(note);
  ASSERT_EQ(std::string(4096, '.'), text.substr(0, 4096));
  text.erase(0, 4096);
  std::string expected;
  for (int n = 0; n < kLines - static_cast<int>(dropped); ++n) expected += Line(n);
  expected += note;
  EXPECT_EQ(expected, text);

  // Lines written from then on follow the note, and nothing is dropped any more.
  output.Write(Line(kLines));
  EXPECT_TRUE(output.Flush(std::chrono::seconds(10)));
  EXPECT_EQ(Line(kLines), out.ReadUntil(Line(kLines)));
  EXPECT_EQ(dropped, output.DroppedLines());
}

TEST(HeadlessOutput, LinesHandedOverTogetherAreKeptOrDroppedTogether) {
  StalledPipe out;
  ovHeadlessOutput output(out.fds[1], 64);
  output.Write(std::string(40, 'a') + "\n");
  // Does not fit beside the first: both of its lines go.
  output.Write(std::string(20, 'b') + "\n" + std::string(20, 'c') + "\n");
  EXPECT_EQ(2u, output.DroppedLines());
  // Once the note is due, nothing newer goes before it: this line waits its turn (dropped too).
  output.Write("d\n");
  EXPECT_EQ(3u, output.DroppedLines());
  const std::string text = out.ReadUntil("3 lines dropped: the output was not read\n");
  EXPECT_EQ(std::string(40, 'a') + "\n3 lines dropped: the output was not read\n", text.substr(4096));
}

TEST(HeadlessOutput, AClosedOutputIsLetGo) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  ovHeadlessOutput output(fds[1]);
  output.Write("gone\n");
  EXPECT_TRUE(output.Flush(std::chrono::seconds(10))) << "nothing can be written: nothing to wait for";
  close(fds[1]);
}

}  // namespace
