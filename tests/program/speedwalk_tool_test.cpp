// The speed walker as a program: one line out per list of presses, and a
// named complaint and exit status 2 for lines that are none.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct ToolRun {
    int status;
    std::string out, err;
};

std::string read_all(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

ToolRun run_speedwalk(const std::string& input) {
    // ctest runs each test as a process of its own, side by side: the names carry the pid.
    std::string prefix = ::testing::TempDir() + "speedwalk_" + std::to_string(getpid());
    std::string in = prefix + "_in", out = prefix + "_out", err = prefix + "_err";
    std::ofstream(in, std::ios::binary) << input;
    std::string command = std::string("'") + SPEEDWALK_PATH + "' <'" + in + "' >'" + out + "' 2>'" + err + "'";
    int status = std::system(command.c_str());
    ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out), read_all(err)};
    for (const std::string& path : {in, out, err}) std::remove(path.c_str());
    return run;
}

TEST(SpeedWalkTool, PrintsOneLinePerListOfPresses) {
    ToolRun run = run_speedwalk("\n+170\n+31 -40 -1\n+9991\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "810000000000 \" 1.0\" interval 18\n"
              "851100000010 \"18.0\" burst 1\n"
              "7ddfcccccc4c \" 0.1\" interval 180\n"
              "8a2f6066067a \"1000.1\" burst 56\n");
    EXPECT_EQ(run.err, "");
}

TEST(SpeedWalkTool, NamesMalformedLinesGoesOnAndExitsWith2) {
    ToolRun run = run_speedwalk("+1\n+1-1\n-9\n*\n+0\n+2550 -2440");  // the last line has no newline
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out,
              "81cdcccccc0c \" 1.1\" interval 16\n"
              "7dc3cccccc4c \" 0.1\" interval 180\n"
              "84f8ffffff3f \"12.0\" interval 2\n");
    EXPECT_EQ(run.err,
              "speedwalk: line 2 is not a list of presses: \"+1-1\"\n"
              "speedwalk: line 4 is not a list of presses: \"*\"\n"
              "speedwalk: line 5 is not a list of presses: \"+0\"\n");
}

TEST(SpeedWalkTool, EmptyInputPrintsNothing) {
    ToolRun run = run_speedwalk("");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
}

}  // namespace
