// Peak memory of the tool on junk input, against the input's size: a file of
// NUL bytes, NUL bytes through a pipe, a header of very many fields over a
// narrow table, and that header over a single row as wide. Each run is the
// built Tessel_Script in a child process; its peak resident size is the
// child's ru_maxrss. The sizes are a small fraction of the ones a user may
// feed it, so the whole runs in a minute or two; what matters is how the
// peak grows with the input.
//
//   junk_memory_bench [path/to/Tessel_Script] [scratch folder]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Run {
  double peak_mb = 0;
  double seconds = 0;
  std::string said;  // the error line of the report
};

// Runs the tool on `input`; with `feed` > 0, `input` is the read end of a pipe
// into which that many NUL bytes are written.
Run run_tool(const std::string& tool, const std::string& input, const fs::path& scratch, std::size_t feed = 0) {
  int pipe_fds[2] = {-1, -1};
  if (feed > 0 && ::pipe(pipe_fds) != 0) return {};
  const std::string out = (scratch / "out.txt").string();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(o, 2);
    if (feed > 0) {
      ::dup2(pipe_fds[0], 0);
      ::close(pipe_fds[1]);
    }
    const std::string output = (scratch / "embedding.csv").string();
    const std::string in = feed > 0 ? "/dev/stdin" : input;
    ::execl(tool.c_str(), tool.c_str(), "-i", in.c_str(), "-o", output.c_str(), "--threads", "1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (feed > 0) {
    ::close(pipe_fds[0]);
    std::vector<char> zeros(1 << 20, '\0');
    std::size_t left = feed;
    while (left > 0) {
      const ssize_t n = ::write(pipe_fds[1], zeros.data(), std::min(left, zeros.size()));
      if (n <= 0) break;  // the tool stopped reading
      left -= static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[1]);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::ifstream said(out);
  for (std::string line; std::getline(said, line);) {
    if (line.rfind("std::", 0) == 0) r.said = line.substr(0, 110);
  }
  return r;
}

void write_nul_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const std::vector<char> zeros(1 << 20, '\0');
  for (std::size_t done = 0; done < bytes; done += zeros.size()) {
    out.write(zeros.data(), static_cast<std::streamsize>(std::min(zeros.size(), bytes - done)));
  }
}

// A header of `fields` one-letter names, then `rows` rows of `width` fields.
void write_wide(const fs::path& path, std::size_t fields, std::size_t rows, std::size_t width) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  line.reserve(2 * fields);
  for (std::size_t k = 0; k < fields; ++k) line += k ? ",a" : "a";
  out << line << '\n';
  for (std::size_t r = 0; r < rows; ++r) {
    line.clear();
    for (std::size_t k = 0; k < width; ++k) line += k ? ",1" : "1";
    out << line << '\n';
  }
}

void report(const char* kind, double input_mb, const Run& r) {
  std::printf("%-34s %9.1f MB in %9.1f MB peak %6.2f x %7.2f s  %s\n", kind, input_mb, r.peak_mb,
              r.peak_mb / input_mb, r.seconds, r.said.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool =
      argc > 1 ? argv[1] : (fs::path(argv[0]).parent_path() / "Tessel_Script").string();
  const fs::path scratch = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tessel_junk_memory_bench";
  fs::create_directories(scratch);
  if (!fs::exists(tool)) {
    std::fprintf(stderr, "no tool at %s\n", tool.c_str());
    return 1;
  }
  // A tool that stops reading a pipe must not end this program.
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("%-34s %12s %17s\n", "input", "size", "peak resident");
  const Run idle = run_tool(tool, (scratch / "missing.csv").string(), scratch);
  std::printf("%-34s %9s    %9.1f MB peak (the tool with nothing to read)\n", "missing file", "-", idle.peak_mb);
  for (std::size_t mb : {64, 128, 256}) {
    const fs::path file = scratch / "nul.bin";
    write_nul_file(file, mb << 20);
    report("NUL bytes, a file", static_cast<double>(mb), run_tool(tool, file.string(), scratch));
    fs::remove(file);
  }
  for (std::size_t mb : {64, 128, 256}) {
    report("NUL bytes through a pipe", static_cast<double>(mb), run_tool(tool, "", scratch, mb << 20));
  }
  for (std::size_t fields : {1u << 21, 1u << 22, 1u << 23}) {
    const fs::path file = scratch / "wide.csv";
    write_wide(file, fields, 100, 5);
    report("header of 2^k fields, 100x5 rows", static_cast<double>(fs::file_size(file)) / (1 << 20),
           run_tool(tool, file.string(), scratch));
    write_wide(file, fields, 1, fields);
    report("that header, one row as wide", static_cast<double>(fs::file_size(file)) / (1 << 20),
           run_tool(tool, file.string(), scratch));
    fs::remove(file);
  }
  fs::remove_all(scratch);
  return 0;
}
