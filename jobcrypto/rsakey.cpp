/*
 * Wraps an OpenSSL EVP_PKEY, held in Impl together with a flag that records whether a private
 * exponent was present. Keys come either from generation or from RSAKeyValue XML, whose Base64
 * numbers become BIGNUMs that go through an OSSL_PARAM builder into EVP_PKEY_fromdata. SaveToXml
 * reads the numbers back with EVP_PKEY_get_bn_param in the same element order. Signing and
 * decryption check the private flag first, then ask OpenSSL for the output size, allocate, fill
 * and shrink to the real length. OpenSSL failures become ECryptoError through Fail, which reports
 * and empties the error queue.
 */
#include "jobcrypto/rsakey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <pugixml.hpp>

#include "platform/text.h"

namespace zorp {

namespace {

// The free function is a template argument, so each alias below releases its object with the
// matching OpenSSL call; BignumPtr uses BN_clear_free, which also wipes the number before freeing
// it.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Newer OpenSSL answers a PKCS #1 v1.5 ciphertext that does not decrypt with
// deterministic random bytes instead of an error (implicit rejection). The
// job metadata must fail loudly instead, so the feature is turned off wherever
// the provider offers it. The name is spelled out because 3.0 headers lack it.
constexpr char ImplicitRejectionParam[] = "rsa_pkcs1_implicit_rejection";

// The XML element of each number, in the order of the RSAKeyValue text, and
// the OpenSSL parameter that holds it.
struct KeyField {
  const char* Element;
  const char* Param;
};
// Both public numbers are required by LoadFromXml and are always written first.
constexpr std::array<KeyField, 2> PublicFields{{
    {"Modulus", OSSL_PKEY_PARAM_RSA_N},
    {"Exponent", OSSL_PKEY_PARAM_RSA_E},
}};
// D must stay at index 0: LoadFromXml treats it as the private exponent on its own and indices 1
// to 5 as a set that is used only when complete.
constexpr std::array<KeyField, 6> PrivateFields{{
    {"D", OSSL_PKEY_PARAM_RSA_D},
    {"P", OSSL_PKEY_PARAM_RSA_FACTOR1},
    {"Q", OSSL_PKEY_PARAM_RSA_FACTOR2},
    {"DP", OSSL_PKEY_PARAM_RSA_EXPONENT1},
    {"DQ", OSSL_PKEY_PARAM_RSA_EXPONENT2},
    {"InverseQ", OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
}};

// The reason of the oldest queued OpenSSL error; clears the queue.
std::string OpenSslReason() {
  // ERR_get_error takes the oldest queued code; 0 means the queue was empty.
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    if (text) {
      reason = text;
    } else {
      // Used when OpenSSL has no reason text registered for the code; the library truncates the
      // text to the buffer.
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      reason = buf;
    }
  }
  // Any later errors are dropped so a following Fail does not report a stale reason.
  ERR_clear_error();
  return reason.empty() ? "unknown error" : reason;
}

// Being noreturn lets callers write a bare "if (...) Fail(...)" as the end of that path.
[[noreturn]] void Fail(const std::string& what) { throw ECryptoError(what + ": " + OpenSslReason()); }

// A number the key does not hold comes back as null. The error queue is cleared so that it does
// not leak into a later Fail message.
BignumPtr GetNumber(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return BignumPtr(bn);
}

// BN_num_bytes gives the minimal big-endian length, so no leading zero bytes are written, as the
// format requires: 65537 becomes the three bytes 01 00 01.
std::string NumberBytes(const BIGNUM* bn) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

}  // namespace

class TRsaKeyMaterial::Impl {
 public:
  Impl(PkeyPtr key, bool hasPrivate) : Key(std::move(key)), HasPrivate(hasPrivate) {}
  PkeyPtr Key;
  bool HasPrivate;
};

// Constructors and destructor are defined here, where Impl is complete, because unique_ptr<Impl>
// cannot be destroyed or moved where Impl is only declared.
TRsaKeyMaterial::TRsaKeyMaterial(std::unique_ptr<Impl> impl) : FImpl(std::move(impl)) {}
TRsaKeyMaterial::TRsaKeyMaterial(TRsaKeyMaterial&&) noexcept = default;
TRsaKeyMaterial& TRsaKeyMaterial::operator=(TRsaKeyMaterial&&) noexcept = default;
TRsaKeyMaterial::~TRsaKeyMaterial() = default;

TRsaKeyMaterial TRsaKeyMaterial::Generate(int32_t bits) {
  // Sizes outside 512 to 16384 bits are refused before any OpenSSL call.
  if (bits < 512 || bits > 16384)
    throw ECryptoError("RSA key generation failed: invalid key size " + std::to_string(bits));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0)
    Fail("RSA key generation failed");
  EVP_PKEY* raw = nullptr;
  // On success raw is handed straight to PkeyPtr, which then owns it.
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) Fail("RSA key generation failed");
  return TRsaKeyMaterial(std::make_unique<Impl>(PkeyPtr(raw), true));
}

TRsaKeyMaterial TRsaKeyMaterial::LoadFromXml(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) throw ECryptoError(std::string("Invalid RSA key XML: ") + parsed.description());
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "RSAKeyValue")
    throw ECryptoError("Invalid RSA key XML: RSAKeyValue element expected");

  // A missing element has an empty value, which decodes to no bytes and counts as absent (null),
  // the same as an element that decodes to nothing.
  auto number = [&](const char* element) -> BignumPtr {
    std::string bytes = Base64Decode(root.child(element).child_value());
    if (bytes.empty()) return nullptr;
    BignumPtr bn(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
    if (!bn) Fail("Invalid RSA key XML");
    return bn;
  };

  std::array<BignumPtr, PublicFields.size()> pub;
  for (size_t i = 0; i < PublicFields.size(); ++i) {
    pub[i] = number(PublicFields[i].Element);
    // The error names the first missing public element, Modulus before Exponent.
    if (!pub[i]) throw ECryptoError(std::string("Invalid RSA key XML: no ") + PublicFields[i].Element + " value");
  }
  std::array<BignumPtr, PrivateFields.size()> priv;
  size_t privCount = 0;
  for (size_t i = 0; i < PrivateFields.size(); ++i) {
    priv[i] = number(PrivateFields[i].Element);
    if (priv[i]) ++privCount;
  }
  // D alone is a usable private key; the factors are only taken as a full set.
  bool hasPrivate = priv[0] != nullptr;
  // Partial factors are dropped rather than rejected: with D, P and Q but no DP, privCount is 4,
  // so only D is pushed.
  bool hasFactors = privCount == PrivateFields.size();

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) Fail("Invalid RSA key XML");
  for (size_t i = 0; i < PublicFields.size(); ++i)
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), PublicFields[i].Param, pub[i].get())) Fail("Invalid RSA key XML");
  for (size_t i = 0; i < PrivateFields.size(); ++i) {
    // Index 0 (D) is pushed whenever present; indices 1 to 5 only as the full set.
    if (!priv[i] || (i > 0 && !hasFactors)) continue;
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), PrivateFields[i].Param, priv[i].get())) Fail("Invalid RSA key XML");
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // Without D the key is imported as public only, so HasPrivate and the OpenSSL selection always
  // agree.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, hasPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    Fail("Invalid RSA key XML");
  return TRsaKeyMaterial(std::make_unique<Impl>(PkeyPtr(raw), hasPrivate));
}

int32_t TRsaKeyMaterial::Bits() const { return EVP_PKEY_get_bits(FImpl->Key.get()); }

bool TRsaKeyMaterial::HasPrivatePart() const { return FImpl->HasPrivate; }

// A key read with D alone raises at P here, because OpenSSL then has no factor to return.
std::string TRsaKeyMaterial::SaveToXml(KeyParts parts) const {
  if (parts == KeyParts::WithPrivate && !FImpl->HasPrivate) throw ECryptoError("The RSA key has no private part");
  std::string xml = "<RSAKeyValue>";
  auto append = [&](const KeyField& field) {
    BignumPtr bn = GetNumber(FImpl->Key.get(), field.Param);
    if (!bn) throw ECryptoError(std::string("The RSA key has no ") + field.Element + " value");
    xml += std::string("<") + field.Element + ">" + Base64Encode(NumberBytes(bn.get())) + "</" + field.Element + ">";
  };
  for (const KeyField& field : PublicFields) append(field);
  if (parts == KeyParts::WithPrivate)
    for (const KeyField& field : PrivateFields) append(field);
  return xml + "</RSAKeyValue>";
}

// With the default RSA padding, EVP_DigestSignInit_ex signs SHA-1 digests with PKCS #1 v1.5.
std::string TRsaKeyMaterial::SignSha1(std::string_view data) const {
  if (!FImpl->HasPrivate) throw ECryptoError("RSA signing failed: the key has no private part");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA1", nullptr, nullptr, FImpl->Key.get(), nullptr) <= 0)
    Fail("RSA signing failed");
  size_t size = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  // The first call passes no buffer and only learns the largest signature size; the resize below
  // keeps the length actually written.
  if (EVP_DigestSign(ctx.get(), nullptr, &size, in, data.size()) <= 0) Fail("RSA signing failed");
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, in, data.size()) <= 0)
    Fail("RSA signing failed");
  signature.resize(size);
  return signature;
}

std::string TRsaKeyMaterial::Decrypt(std::string_view ciphertext) const {
  if (!FImpl->HasPrivate) throw ECryptoError("RSA decryption failed: the key has no private part");
  if (ciphertext.empty()) throw ECryptoError("RSA decryption failed: the value is empty");
  // This is the modulus length in bytes: a 2048-bit key gives 256, so a 257-byte value is refused
  // here. DecryptWithKey reads one byte past the key size so that this check sees longer inputs.
  size_t keyBytes = static_cast<size_t>(EVP_PKEY_get_size(FImpl->Key.get()));
  if (ciphertext.size() > keyBytes)
    throw ECryptoError("RSA decryption failed: the value has " + std::to_string(ciphertext.size()) +
                       " bytes, more than the key's " + std::to_string(keyBytes));

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, FImpl->Key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    Fail("RSA decryption failed");
  const OSSL_PARAM* settable = EVP_PKEY_CTX_settable_params(ctx.get());
  // The parameter is set only when this provider lists it as settable; providers that lack the
  // feature already report padding errors.
  if (settable && OSSL_PARAM_locate_const(settable, ImplicitRejectionParam)) {
    unsigned int off = 0;
    // Zero turns implicit rejection off, so a wrong key fails in the second EVP_PKEY_decrypt call
    // instead of yielding random bytes.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(ImplicitRejectionParam, &off), OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) Fail("RSA decryption failed");
  }

  auto in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t size = 0;
  // The size query gives an upper bound; the real plaintext is shorter by the padding.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, ciphertext.size()) <= 0) Fail("RSA decryption failed");
  std::string plain(size, '\0');
  // A failure here is taken as a padding mismatch; the queue is cleared and a fixed message
  // replaces OpenSSL's reason.
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &size, in, ciphertext.size()) <= 0) {
    ERR_clear_error();
    throw ECryptoError("RSA decryption failed: the value does not decrypt with this key");
  }
  plain.resize(size);
  return plain;
}

}  // namespace zorp
