// Binding of shared libraries that the program loads while it runs (the PDF
// engine, the image library) instead of linking them when it is built.
//
// Each function of such a library is a TEntryPoint: a typed function-pointer
// variable that holds a placeholder until the library is bound. The
// placeholder raises that library's "not loaded" error, so a call before
// loading fails cleanly instead of jumping through a null pointer. Once bound,
// a call goes straight through the variable, without any test.
//
// A module lists its entry points in a table of TEntryPointRecord (slot, the
// exported name) and binds them with TRuntimeLibrary::Bind after Load.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace zorp {

// The untyped view of an entry point that the binding table works on.
class TEntryPointSlot {
 public:
  TEntryPointSlot(const TEntryPointSlot&) = delete;
  TEntryPointSlot& operator=(const TEntryPointSlot&) = delete;

  virtual void Reset() = 0;
  virtual bool IsBound() const = 0;
  // A null address (a name the library does not export) keeps the placeholder.
  virtual void Bind(void* address) = 0;

 protected:
  constexpr TEntryPointSlot() = default;
  ~TEntryPointSlot() = default;
};

template <typename Signature, auto RaiseNotLoaded>
class TEntryPoint;

// Signature is the C function type as the library's public interface gives it;
// RaiseNotLoaded is a [[noreturn]] function that throws the library's error.
// Entry points are constant-initialised, so they hold the placeholder before
// any code of the program runs.
template <typename R, typename... A, auto RaiseNotLoaded>
class TEntryPoint<R(A...), RaiseNotLoaded> final : public TEntryPointSlot {
 public:
  using Function = R (*)(A...);

  constexpr TEntryPoint() = default;

  R operator()(A... args) const { return FFunction(args...); }
  Function Get() const { return FFunction; }
  // For tests that wrap a library function to observe its calls.
  void Set(Function function) { FFunction = function; }

  void Reset() override { FFunction = &NotLoaded; }
  bool IsBound() const override { return FFunction != &NotLoaded; }
  void Bind(void* address) override {
    if (address) FFunction = reinterpret_cast<Function>(address);
  }

 private:
  static R NotLoaded(A...) { RaiseNotLoaded(); }
  Function FFunction = &NotLoaded;
};

struct TEntryPointRecord {
  TEntryPointSlot* Slot;
  const char* Name;  // the name the library exports
  bool Marker;       // carried along for the table's readers; binding ignores it
};

// Whose definitions a loaded library's own references find first.
enum class SymbolScope {
  Global,  // the process's symbols first, the usual dynamic-linker order
  Own,     // the library's own symbols first (RTLD_DEEPBIND): a library that
           // exports copies of common libraries keeps using its own copies
};

// A handle on one loaded shared library. Unloads it on destruction.
class TRuntimeLibrary {
 public:
  TRuntimeLibrary() = default;
  ~TRuntimeLibrary() { Unload(); }
  TRuntimeLibrary(const TRuntimeLibrary&) = delete;
  TRuntimeLibrary& operator=(const TRuntimeLibrary&) = delete;

  // Loads the file with lazy binding; a name without "/" is searched on the
  // system's library path. Raises EOSError from the last system error
  // ("System error, (OS Code %d):" LF text, or "An operating system call
  // failed." when the loader sets none); the handle then stays empty.
  // Sanitizer builds cannot load with SymbolScope::Own and use Global.
  void Load(const std::string& fileName, SymbolScope scope);
  bool Loaded() const { return FHandle != nullptr; }
  void* Handle() const { return FHandle; }

  // The address the library exports under the name, or null.
  void* Symbol(const char* name) const;

  // Walks the table in order and binds every slot that still holds its
  // placeholder (a slot named twice is bound once). Returns the names the
  // library does not export; their slots keep the placeholder.
  std::vector<std::string> Bind(std::span<const TEntryPointRecord> table) const;

  void Unload();

 private:
  void* FHandle = nullptr;
};

// Puts the placeholder back into every slot of the table.
void ResetEntryPoints(std::span<const TEntryPointRecord> table);

// The first file named `name` (ASCII letter case not compared) in folder or
// any folder below it, at any depth: the files of a folder come before its
// subfolders, and entries in the order the system lists them. Symbolic links
// to files count as files; links to folders are not followed. Empty when
// there is none.
std::string FindFirstFile(const std::string& folder, const std::string& name);

}  // namespace zorp
