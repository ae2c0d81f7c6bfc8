// Shared libraries the program loads only when a command needs them, so
// that every other command starts without them.
#pragma once

namespace vorn::platform {

class SharedLibrary {
 public:
  // Opens the library by its file name ("libedit.so.2"); it stays loaded.
  explicit SharedLibrary(const char* soname);

  // Sets `fn` to the library's function `name`; a function it lacks, or a
  // library that did not open, leaves it null and Complete() false.
  template <typename Fn>
  void Bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(Symbol(name));
    complete_ = complete_ && fn != nullptr;
  }
  // Whether the library opened and had every function asked for.
  bool Complete() const { return complete_; }
  // Whether the library opened.
  bool Open() const { return handle_ != nullptr; }
  // The library's symbol `name`, or null.
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  bool complete_ = false;
};

}  // namespace vorn::platform
