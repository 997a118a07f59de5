#include "jobcrypto/jobcrypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/urlcodec.h"

namespace zorp {

namespace {

constexpr size_t MetadataValueCount = 4;  // password, salt, IV, iterations
constexpr size_t AesKeyBytes = 32;
constexpr size_t AesBlockBytes = 16;
// PBKDF2 rounds cost about half a microsecond each: ten million take five
// seconds. A server that asks for more only makes the desktop wait.
constexpr int32_t MaxIterations = 10000000;
// Large enough that the per-call overhead vanishes against AES, small enough
// that decryption adds nothing noticeable to the plain file in memory.
constexpr size_t ChunkBytes = 1 << 18;
// The plain bytes a decrypting stream keeps for readers of small pieces: a
// cipher set-up per window instead of per read.
constexpr size_t WindowBytes = 1 << 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Splits at every "|", keeping empty parts: n bars give n + 1 parts.
std::vector<std::string_view> SplitAtBars(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t bar; (bar = text.find('|', start)) != std::string_view::npos; start = bar + 1)
    parts.push_back(text.substr(start, bar - start));
  parts.push_back(text.substr(start));
  return parts;
}

class TAesKey {
 public:
  TAesKey() = default;
  ~TAesKey() { OPENSSL_cleanse(FBytes.data(), FBytes.size()); }
  TAesKey(const TAesKey&) = delete;
  TAesKey& operator=(const TAesKey&) = delete;
  unsigned char* Data() { return FBytes.data(); }

 private:
  std::array<unsigned char, AesKeyBytes> FBytes{};
};

// The key of the last derivation with what it was derived from: the files of
// one request normally share password, salt and count, and each derivation
// may take seconds. Main thread only, as all job work.
struct TDerivedKey {
  std::string Password;
  std::string Salt;
  int32_t Iterations = 0;
  TAesKey Key;
  bool Valid = false;

  void Forget() {
    OPENSSL_cleanse(Password.data(), Password.size());
    Password.clear();
    Salt.clear();
    OPENSSL_cleanse(Key.Data(), AesKeyBytes);
    Valid = false;
  }
};

TDerivedKey LastDerivedKey;
uint64_t DerivationCount = 0;

// PBKDF2-HMAC-SHA1 of the parameters, or the key kept from the last call
// with the same password, salt and count.
const unsigned char* DerivedKey(const TJobKeyParams& params) {
  TDerivedKey& last = LastDerivedKey;
  if (last.Valid && last.Iterations == params.Iterations && last.Password == params.Password &&
      last.Salt == params.Salt)
    return last.Key.Data();
  last.Forget();
  ++DerivationCount;
  if (PKCS5_PBKDF2_HMAC(params.Password.data(), static_cast<int>(params.Password.size()),
                        reinterpret_cast<const unsigned char*>(params.Salt.data()),
                        static_cast<int>(params.Salt.size()), params.Iterations, EVP_sha1(),
                        static_cast<int>(AesKeyBytes), last.Key.Data()) != 1) {
    ERR_clear_error();
    last.Forget();
    throw Exception("Key derivation failed");
  }
  last.Password = params.Password;
  last.Salt = params.Salt;
  last.Iterations = params.Iterations;
  last.Valid = true;
  return last.Key.Data();
}

// The parameters' own checks, before any work.
void CheckAesParams(const TJobKeyParams& params) {
  if (params.Iterations < 1)
    throw Exception("Invalid iteration count " + std::to_string(params.Iterations) + ", at least 1 expected");
  if (params.Iterations > MaxIterations)
    throw Exception("Invalid iteration count " + std::to_string(params.Iterations) + ", at most " +
                    std::to_string(MaxIterations) + " allowed");
  if (params.IV.size() != AesBlockBytes)
    throw Exception("Invalid initialisation vector of " + std::to_string(params.IV.size()) + " bytes, " +
                    std::to_string(AesBlockBytes) + " expected");
}

// The AES step without the wrapping of its errors; every cause is an Exception
// whose message follows "Decryption error: ".
void DecryptAesCbc(TStream& input, TStream& output, const TJobKeyParams& params) {
  CheckAesParams(params);
  const unsigned char* key = DerivedKey(params);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), key,
                                  reinterpret_cast<const unsigned char*>(params.IV.data()), nullptr) != 1) {
    ERR_clear_error();
    throw Exception("The cipher could not be set up");
  }

  input.SetPosition(0);
  // The plain file is at most as long as the ciphertext; reserving it up front
  // keeps a memory stream from holding two copies while it grows.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&output))
    memory->Reserve(static_cast<size_t>(memory->Position() + input.Size()));

  std::vector<unsigned char> in(ChunkBytes);
  std::vector<unsigned char> out(ChunkBytes + AesBlockBytes);
  int64_t total = 0;
  while (size_t got = input.Read(in.data(), in.size())) {
    int outLen = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &outLen, in.data(), static_cast<int>(got)) != 1) {
      ERR_clear_error();
      throw Exception("The cipher failed");
    }
    output.Write(out.data(), static_cast<size_t>(outLen));
    total += static_cast<int64_t>(got);
  }
  if (total == 0) throw Exception("The encrypted file is empty");
  if (total % static_cast<int64_t>(AesBlockBytes) != 0)
    throw Exception("The encrypted file of " + std::to_string(total) + " bytes is not a whole number of " +
                    std::to_string(AesBlockBytes) + "-byte blocks");
  int outLen = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data(), &outLen) != 1) {
    ERR_clear_error();
    throw Exception("Invalid padding: wrong key or damaged file");
  }
  output.Write(out.data(), static_cast<size_t>(outLen));
}

}  // namespace

uint64_t JobKeyDerivationCount() { return DerivationCount; }

void ForgetDerivedJobKey() { LastDerivedKey.Forget(); }

std::unique_ptr<TRsaKeyMaterial> CreateJobKeyPair(int32_t bits) {
  return std::make_unique<TRsaKeyMaterial>(TRsaKeyMaterial::Generate(bits));
}

std::string SignWithClientKey(std::string_view data) {
  TRsaKeyMaterial key = TRsaKeyMaterial::LoadFromXml(BuiltInKeyPair);
  return Base64Encode(key.SignSha1(data));
}

void DecryptWithKey(TStream& input, TStream& output, const TRsaKeyMaterial& key) {
  // No RSA ciphertext is longer than the key; reading one byte more is enough
  // to refuse a longer input without taking it into memory.
  size_t limit = static_cast<size_t>(key.Bits() + 7) / 8 + 1;
  std::string ciphertext(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    size_t n = input.Read(ciphertext.data() + got, limit - got);
    if (n == 0) break;
    got += n;
  }
  ciphertext.resize(got);
  output.WriteBuffer(key.Decrypt(ciphertext));
}

TJobKeyParams JobKeyParams(std::string_view metadata, const TRsaKeyMaterial& key) {
  std::string decoded = UrlDecode(metadata);
  std::string_view text = decoded;
  text = text.substr(0, text.find(';'));  // cookie attributes are not part of it
  std::vector<std::string_view> parts = SplitAtBars(text);
  if (parts.size() < MetadataValueCount)
    throw Exception("Invalid encryption metadata: " + std::to_string(MetadataValueCount) +
                    " values separated by \"|\" expected, found " + std::to_string(parts.size()));

  std::array<std::string, MetadataValueCount> values;
  for (size_t i = 0; i < MetadataValueCount; ++i) {
    TMemoryStream encrypted(Base64Decode(parts[i]));
    TMemoryStream plain;
    DecryptWithKey(encrypted, plain, key);
    values[i] = std::move(plain.Bytes());
  }
  TJobKeyParams params;
  params.Password = std::move(values[0]);
  params.Salt = std::move(values[1]);
  params.IV = std::move(values[2]);
  params.Iterations = StrToInt(values[3]);
  return params;
}

void DecryptJobFile(TStream& input, TStream& output, std::string_view metadata, const TRsaKeyMaterial& key) {
  DecryptJobStream(input, output, JobKeyParams(metadata, key));
}

void DecryptJobStream(TStream& input, TStream& output, const TJobKeyParams& params) {
  try {
    DecryptAesCbc(input, output, params);
  } catch (const std::exception& e) {
    throw Exception(std::string("Decryption error: ") + e.what());
  }
}

// ---- TDecryptingStream ----

TDecryptingStream::TDecryptingStream(TStream& cipher, const TJobKeyParams& params) : FCipher(cipher) {
  try {
    CheckAesParams(params);
    std::memcpy(FKey.data(), DerivedKey(params), AesKeyBytes);
    std::memcpy(FIV.data(), params.IV.data(), AesBlockBytes);
    FCipherSize = cipher.Size();
    if (FCipherSize == 0) throw Exception("The encrypted file is empty");
    if (FCipherSize % static_cast<int64_t>(AesBlockBytes) != 0)
      throw Exception("The encrypted file of " + std::to_string(FCipherSize) + " bytes is not a whole number of " +
                      std::to_string(AesBlockBytes) + "-byte blocks");
    // The padding is all that CBC can check, and it lies in the last block.
    std::array<unsigned char, AesBlockBytes> last;
    DecryptBlocks(FCipherSize - static_cast<int64_t>(AesBlockBytes), last.data(), 1);
    const unsigned pad = last[AesBlockBytes - 1];
    bool valid = pad >= 1 && pad <= AesBlockBytes;
    for (unsigned i = 0; valid && i < pad; ++i) valid = last[AesBlockBytes - 1 - i] == pad;
    if (!valid) throw Exception("Invalid padding: wrong key or damaged file");
    FSize = FCipherSize - pad;
  } catch (const std::exception& e) {
    OPENSSL_cleanse(FKey.data(), FKey.size());
    throw Exception(std::string("Decryption error: ") + e.what());
  }
}

TDecryptingStream::~TDecryptingStream() {
  OPENSSL_cleanse(FKey.data(), FKey.size());
  OPENSSL_cleanse(FWindow.data(), FWindow.size());
}

void TDecryptingStream::DecryptBlocks(int64_t offset, unsigned char* out, size_t blocks) {
  // Each block's plain text needs only itself and the ciphertext block before
  // it (the initialisation vector for the first).
  FCipherBlocks.resize((blocks + 1) * AesBlockBytes);
  unsigned char* in = FCipherBlocks.data();
  if (offset == 0) {
    std::memcpy(in, FIV.data(), AesBlockBytes);
    FCipher.SetPosition(0);
  } else {
    FCipher.SetPosition(offset - static_cast<int64_t>(AesBlockBytes));
    FCipher.ReadBuffer(in, AesBlockBytes);
  }
  FCipher.ReadBuffer(in + AesBlockBytes, blocks * AesBlockBytes);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int outLen = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), FKey.data(), in, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &outLen, in + AesBlockBytes, static_cast<int>(blocks * AesBlockBytes)) != 1) {
    ERR_clear_error();
    throw Exception("The cipher failed");
  }
}

void TDecryptingStream::FillWindow(int64_t offset) {
  FWindowBytes = 0;
  const size_t plain = static_cast<size_t>(std::min<int64_t>(WindowBytes, FSize - offset));
  const size_t blocks = (plain + AesBlockBytes - 1) / AesBlockBytes;
  FWindow.resize(WindowBytes);
  DecryptBlocks(offset, FWindow.data(), blocks);
  FWindowStart = offset;
  FWindowBytes = plain;
}

size_t TDecryptingStream::ReadPlain(unsigned char* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    const int64_t at = FPosition + static_cast<int64_t>(done);
    const size_t left = count - done;
    if (at >= FWindowStart && at < FWindowStart + static_cast<int64_t>(FWindowBytes)) {
      const size_t skip = static_cast<size_t>(at - FWindowStart);
      const size_t n = std::min(left, FWindowBytes - skip);
      std::memcpy(out + done, FWindow.data() + skip, n);
      done += n;
    } else if (at % static_cast<int64_t>(AesBlockBytes) == 0 && left >= WindowBytes) {
      // Large reads (the PDF engine's blocks) go straight into the caller's
      // buffer, a chunk at a time.
      const size_t blocks = std::min(left, ChunkBytes) / AesBlockBytes;
      DecryptBlocks(at, out + done, blocks);
      done += blocks * AesBlockBytes;
    } else {
      // Windows lie on a grid of their own size, so that a reader stepping
      // backwards decrypts each window once, not once a step.
      FillWindow(at - at % static_cast<int64_t>(WindowBytes));
    }
  }
  return done;
}

size_t TDecryptingStream::Read(void* buffer, size_t count) {
  if (FFailure) throw Exception(FFailure->Message());
  if (FPosition >= FSize || count == 0) return 0;
  count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), FSize - FPosition));
  try {
    ReadPlain(static_cast<unsigned char*>(buffer), count);
  } catch (const std::exception& e) {
    FFailure.emplace(std::string("Decryption error: ") + e.what());
    OPENSSL_cleanse(FWindow.data(), FWindow.size());
    FWindowBytes = 0;
    throw Exception(FFailure->Message());
  }
  FPosition += static_cast<int64_t>(count);
  return count;
}

void TDecryptingStream::Write(const void*, size_t) { throw EStreamError("Stream write error"); }

int64_t TDecryptingStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? FPosition : FSize;
  FPosition = std::max<int64_t>(0, base + offset);
  return FPosition;
}

}  // namespace zorp
