// RSA key material: one key pair (or a public key alone) with the few
// operations the key exchange needs. Keys travel as the RSAKeyValue XML of the
// W3C XML Signature standard, every number Base64-encoded as its big-endian
// bytes without leading zero bytes and no white space anywhere:
//
//   <RSAKeyValue><Modulus>..</Modulus><Exponent>..</Exponent>
//     [<D>..</D><P>..</P><Q>..</Q><DP>..</DP><DQ>..</DQ><InverseQ>..</InverseQ>]
//   </RSAKeyValue>
//
// Every failure raises ECryptoError with the reason; the object is immutable
// once made and may be shared for reading.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace zorp {

// A key could not be made, read or used.
ZORP_EXCEPTION_CLASS(ECryptoError, Exception);

enum class KeyParts { PublicOnly, WithPrivate };

class TRsaKeyMaterial {
 public:
  // A fresh key pair with a modulus of bits bits and the public exponent 65537.
  static TRsaKeyMaterial Generate(int32_t bits);
  // Reads an RSAKeyValue text. Modulus and Exponent are required; D makes it a
  // key pair, and P, Q, DP, DQ and InverseQ, when all present, speed it up.
  static TRsaKeyMaterial LoadFromXml(std::string_view xml);

  TRsaKeyMaterial(TRsaKeyMaterial&&) noexcept;
  TRsaKeyMaterial& operator=(TRsaKeyMaterial&&) noexcept;
  ~TRsaKeyMaterial();

  int32_t Bits() const;
  bool HasPrivatePart() const;
  // The RSAKeyValue text; WithPrivate raises when there is no private part.
  std::string SaveToXml(KeyParts parts) const;
  std::string PublicKeyXml() const { return SaveToXml(KeyParts::PublicOnly); }

  // RSA signature (PKCS #1 v1.5, SHA-1) of the bytes of data; raw signature bytes.
  std::string SignSha1(std::string_view data) const;
  // RSA decryption with PKCS #1 v1.5 encryption padding. A ciphertext that
  // does not decrypt with this key raises; it never yields substitute bytes.
  std::string Decrypt(std::string_view ciphertext) const;

 private:
  class Impl;
  explicit TRsaKeyMaterial(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> FImpl;
};

}  // namespace zorp
