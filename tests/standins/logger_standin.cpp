// Stand-in for the logger plug-in "Sarvenne.dll": its logger records every
// call it receives, one line each, in $VAULT_ROOT/sarvenne.log, where tests
// read them:
//   create <configuration path>
//   openLog <path> <flags> <position mode> | open <path> <mode> | close
//   write <letter> <text> | writeString <letter> <text> | flush | ...
// Line feeds inside texts are written as "\n". tell() is the number of text
// bytes received since the last open.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/ilog.h"

namespace {

void record(const std::string& line) {
  const char* root = std::getenv("VAULT_ROOT");
  const std::string path = std::string(root ? root : ".") + "/sarvenne.log";
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fputs(line.c_str(), file);
    std::fputc('\n', file);
    std::fclose(file);
  }
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

std::string letter(char severity) { return severity ? std::string(1, severity) : std::string("-"); }

class RecordingLogger : public Loggers::ILog {
 public:
  void open(const std::string& path, const char* mode) override {
    received_.clear();
    record("open " + path + " " + (mode ? mode : ""));
  }
  void openLog(const std::string& path, std::uint32_t flags, int positionMode) override {
    received_.clear();
    record("openLog " + path + " " + std::to_string(flags) + " " + std::to_string(positionMode));
  }
  void close() override { record("close"); }
  std::int64_t tell() override { return static_cast<std::int64_t>(received_.size()); }
  void seek(std::int64_t offset) override { record("seek " + std::to_string(offset)); }
  std::string readAll() override { return received_; }
  int rename(const std::string& newPath, const std::string& oldPath) override {
    record("rename " + newPath + " " + oldPath);
    return 1;
  }
  void write(const char* text, char severity) override {
    received_ += text ? text : "";
    record("write " + letter(severity) + " " + escaped(text ? text : ""));
  }
  void writeString(const std::string& text, char severity) override {
    received_ += text;
    record("writeString " + letter(severity) + " " + escaped(text));
  }
  void flush() override { record("flush"); }
  Loggers::LogType getType() override { return Loggers::DllLogType; }
  void addLogger(boost::shared_ptr<Loggers::ILog>) override {}

 private:
  std::string received_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Loggers::ILog* createLogger(const char* configurationPath) {
  record(std::string("create ") + (configurationPath ? configurationPath : ""));
  return new RecordingLogger;
}
