// Key exchange and job decryption of encrypted print requests.
//
// The server encrypts each job file with AES-256-CBC (PKCS #7 padding) under a
// key derived by PBKDF2-HMAC-SHA1; it sends the password, salt, IV and
// iteration count RSA-encrypted (PKCS #1 v1.5) with the request's public key
// in the encryption metadata:
//
//   metadata := UrlEncoded( B64(RSA(password)) "|" B64(RSA(salt)) "|"
//                           B64(RSA(iv)) "|" B64(RSA(decimal iterations)) )
//               [ ";" cookie attributes ]
//
// Later "|" parts are ignored. Texts are byte strings throughout.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobcrypto/rsakey.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace zorp {

struct TJobKeyParams {
  std::string Password;  // bytes as they are, no character conversion
  std::string Salt;
  std::string IV;  // 16 bytes for AES
  int32_t Iterations = 0;
};

// The key pair built into the program, as its RSAKeyValue text with the
// private elements. It only signs the request's public key; its public part is
// published as resources/builtin-key-public.xml for the server to verify.
extern const std::string_view BuiltInKeyPair;

// A fresh key pair of bits bits, owned by the caller. Raises ECryptoError.
std::unique_ptr<TRsaKeyMaterial> CreateJobKeyPair(int32_t bits);

// The Base64 text (no line breaks) of the PKCS #1 v1.5 SHA-1 signature of the
// bytes of data, made with BuiltInKeyPair. Raises ECryptoError.
std::string SignWithClientKey(std::string_view data);

// Decrypts the bytes from input's position to its end as one RSA ciphertext
// and writes the plaintext at output's position. Raises ECryptoError.
void DecryptWithKey(TStream& input, TStream& output, const TRsaKeyMaterial& key);

// Decrypts a whole encrypted job file from input (read from its start) into
// output (written at its position) with the parameters that metadata carries.
// Errors of the metadata keep their own class: Exception for fewer than four
// parts, ECryptoError for a value that does not decrypt, EConvertError for an
// iteration count that is not a number; nothing is written then. Failures of
// the AES step come from DecryptJobStream; output may then hold part of the
// plain file, which the caller must not use.
void DecryptJobFile(TStream& input, TStream& output, std::string_view metadata, const TRsaKeyMaterial& key);

// The parameters that metadata carries (its four values RSA-decrypted with
// key), raising as DecryptJobFile does before any AES work.
TJobKeyParams JobKeyParams(std::string_view metadata, const TRsaKeyMaterial& key);

// The plain bytes of an encrypted job file, read at any position without a
// plain copy anywhere: in CBC mode a block needs only itself and the
// ciphertext block before it. The constructor checks what a whole pass
// would (parameters, block count, padding) and raises its "Decryption
// error: " exceptions. Reads are served from a window of a few dozen
// kilobytes decrypted at once, so a reader that asks for a few bytes at a
// time costs a copy, not a cipher set-up.
//
// A failure while reading (the cipher stream cut short or unreadable, the
// cipher failing) raises a plain Exception "Decryption error: " + the cause
// and is kept: every later read raises it again, and Failure() tells a
// reader that swallowed the exception (the image library's reading
// functions) that the bytes it got are not the file. cipher must outlive
// the stream; read only.
class TDecryptingStream final : public TStream {
 public:
  TDecryptingStream(TStream& cipher, const TJobKeyParams& params);
  ~TDecryptingStream() override;
  TDecryptingStream(const TDecryptingStream&) = delete;
  TDecryptingStream& operator=(const TDecryptingStream&) = delete;

  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return FSize; }

  // The failure that ended reading, or null while there was none.
  const Exception* Failure() const { return FFailure ? &*FFailure : nullptr; }

 private:
  // Decrypts blocks whole blocks of the cipher stream from offset (a
  // multiple of the block size) into out.
  void DecryptBlocks(int64_t offset, unsigned char* out, size_t blocks);
  // Decrypts the window that starts at offset (a multiple of the block size).
  void FillWindow(int64_t offset);
  size_t ReadPlain(unsigned char* out, size_t count);

  TStream& FCipher;
  std::array<unsigned char, 32> FKey{};
  std::array<unsigned char, 16> FIV{};
  int64_t FCipherSize = 0;
  int64_t FSize = 0;
  int64_t FPosition = 0;
  std::vector<unsigned char> FCipherBlocks;  // the blocks being decrypted, with the one before
  std::vector<unsigned char> FWindow;        // plain bytes from FWindowStart on
  int64_t FWindowStart = 0;
  size_t FWindowBytes = 0;  // of them valid
  std::optional<Exception> FFailure;
};

// The AES step: decrypts all of input (from its start) into output in one pass
// with bounded buffers. An iteration count outside 1 to 10,000,000 is refused
// before any work. The key of the last call is kept and used again when
// password, salt and count are the same, so the files of one request derive
// it once. Every failure, including a read or write error of the streams,
// raises a plain Exception "Decryption error: " + the cause.
void DecryptJobStream(TStream& input, TStream& output, const TJobKeyParams& params);

// Drops the kept key; called when a request makes its key pair.
void ForgetDerivedJobKey();
// How many keys this process has derived (for tests and diagnostics).
uint64_t JobKeyDerivationCount();

}  // namespace zorp
