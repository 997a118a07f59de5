// Test vectors made by the openssl command line, independent of the
// program's own cryptography. Every call runs one openssl command in a work
// folder and throws std::runtime_error (with its error output) when it fails.
#pragma once

#include <string>
#include <string_view>

namespace zorp::test {

std::string Hex(std::string_view bytes);

class OpenSslCli {
 public:
  explicit OpenSslCli(std::string workDir) : FDir(std::move(workDir)) {}

  // Writes the public key of an RSAKeyValue text (Modulus and Exponent) as a
  // PEM file built by "openssl asn1parse -genconf"; returns its path.
  std::string PublicPemFromXml(const std::string& keyXml, const std::string& name);
  // PKCS #1 v1.5 encryption with "openssl pkeyutl -encrypt".
  std::string RsaEncrypt(const std::string& publicPem, std::string_view plain);
  // "openssl dgst -sha1 -verify" of a raw signature over data.
  bool VerifySha1(const std::string& publicPem, std::string_view data, std::string_view signature);
  // The 32-byte key from "openssl kdf ... PBKDF2" with SHA-1.
  std::string Pbkdf2Sha1Key(std::string_view password, std::string_view salt, int iterations);
  enum class Padding { Pkcs7, None };
  // "openssl enc -aes-256-cbc -K -iv" of a file into another.
  void AesCbcEncryptFile(const std::string& plainPath, const std::string& encryptedPath, std::string_view key,
                         std::string_view iv, Padding padding = Padding::Pkcs7);

  // Runs one command line through /bin/sh; throws when it does not exit 0.
  static void Run(const std::string& commandLine);

 private:
  std::string Path(const std::string& name) const { return FDir + "/" + name; }
  std::string FDir;
  int FCounter = 0;
};

}  // namespace zorp::test
