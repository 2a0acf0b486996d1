#pragma once
// The process's console: its controlling terminal ("/dev/tty"), in place of
// the Windows console's "CONIN$" and "CONOUT$". Text goes to the terminal,
// not to standard output, so a prompt is seen even when output is logged.
// Write and read failures count as a console that is not there.

#include <termios.h>

#include <string>

namespace platform {

class Console {
 public:
  // Opens the terminal; isOpen() is false when the process has none.
  Console();
  // Restores the terminal's mode when startKeyInput changed it.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Whether a person can answer at this console: the process has a
  // terminal and its standard input comes from a terminal (not redirected).
  static bool present();

  bool isOpen() const { return fd_ >= 0; }

  void write(const std::string& text);
  // The terminal's bell, as the default message beep.
  void beep();

  // Switches to key input: no echo and no line editing, signal keys kept.
  // Called before the prompt is written, so a key typed after the prompt is
  // never echoed by the terminal.
  void startKeyInput();
  // One key of key input (startKeyInput first); -1 at end of input.
  int readKey();

  // One line with the terminal's own echo and line editing, without its end
  // of line; false when the input ended before anything was read.
  bool readLine(std::string& line);

 private:
  int fd_ = -1;
  bool restoreMode_ = false;
  struct termios savedMode_ {};
};

}  // namespace platform
