// The program's exception classes. The user sees a class name and a message
// (for example "Error: EConvertError" CR LF "\"x\" is an invalid integer"), so
// each class carries the name that messages show, and the message is final
// text written where the failure was found.
#pragma once

#include <exception>
#include <string>

namespace zorp {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const { return FMessage; }
  // The name that messages show for this class.
  virtual const char* ClassName() const { return "Exception"; }

 private:
  std::string FMessage;
};

#define ZORP_EXCEPTION_CLASS(Name, Base)                         \
  class Name : public Base {                                     \
   public:                                                       \
    using Base::Base;                                            \
    const char* ClassName() const override { return #Name; }     \
  }

// Conversion of text to a number failed: '"%s" is an invalid integer'.
ZORP_EXCEPTION_CLASS(EConvertError, Exception);
// A list position outside the list: "List index (%d) out of bounds".
ZORP_EXCEPTION_CLASS(EListError, Exception);
// An operating-system call failed; see OSErrorMessage.
ZORP_EXCEPTION_CLASS(EOSError, Exception);
// Reading or writing a file failed.
ZORP_EXCEPTION_CLASS(EInOutError, Exception);
ZORP_EXCEPTION_CLASS(EStreamError, Exception);
ZORP_EXCEPTION_CLASS(EReadError, EStreamError);
ZORP_EXCEPTION_CLASS(EFOpenError, EStreamError);
ZORP_EXCEPTION_CLASS(EFCreateError, EStreamError);
// The settings file is not well-formed XML.
ZORP_EXCEPTION_CLASS(EXMLReadError, Exception);
// A child process could not be started.
ZORP_EXCEPTION_CLASS(EProcess, Exception);
// A TCP socket operation failed; carries the system's error code.
class ESocketError : public Exception {
 public:
  ESocketError(int code, std::string message) : Exception(std::move(message)), FErrorCode(code) {}
  const char* ClassName() const override { return "ESocketError"; }
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};
// Printer state and selection errors.
ZORP_EXCEPTION_CLASS(EPrinter, Exception);
// PDF engine errors, one text per engine error code.
ZORP_EXCEPTION_CLASS(EPdfException, Exception);

// "System error, (OS Code %d):" LF and the system's text for the code, or
// "An operating system call failed." when the code is 0.
std::string OSErrorMessage(int code);
[[noreturn]] void RaiseOSError(int code);
[[noreturn]] void RaiseLastOSError();

// "List index (%d) out of bounds".
[[noreturn]] void RaiseListIndexError(long long index);

}  // namespace zorp
