/*
 * Builds test vectors by writing inputs into the work folder and running one openssl command on
 * them, then reading back the output file or the exit status. Run is the shared path for commands
 * whose failure should throw; VerifySha1 calls RunWithTimeout itself, since a signature that does
 * not verify is a result and not an error. FCounter gives each call its own numbered files, so
 * repeated calls on one object do not overwrite each other; PublicPemFromXml names its files after
 * the caller's name instead.
 */
#include "support/openssl_cli.h"

#include <stdexcept>

#include "platform/text.h"
#include "support/test_support.h"

namespace zorp::test {

// Two lowercase digits per byte, high half first: byte 0xA5 gives "a5", and an empty view gives an
// empty string. Reading through unsigned char keeps bytes above 127 from shifting as negative
// values.
std::string Hex(std::string_view bytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += Digits[c >> 4];
    hex += Digits[c & 15];
  }
  return hex;
}

void OpenSslCli::Run(const std::string& commandLine) {
  // The whole line goes to the shell, so callers can use redirections such as 2>/dev/null; the
  // error output goes into the exception text.
  RunResult r = RunWithTimeout({"/bin/sh", "-c", commandLine}, {}, std::chrono::seconds(300));
  if (r.ExitCode != 0) throw std::runtime_error("failed: " + commandLine + "\n" + r.Stderr);
}

std::string OpenSslCli::PublicPemFromXml(const std::string& keyXml, const std::string& name) {
  auto element = [&](const std::string& name) {
    // Uses the first opening and first closing tag of the name. For <Modulus>AQAB</Modulus>, start
    // moves past the 9 characters of "<Modulus>" and the result is "AQAB".
    size_t start = keyXml.find("<" + name + ">"), end = keyXml.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos || end < start)
      throw std::runtime_error("no " + name + " in " + keyXml);
    start += name.size() + 2;
    return keyXml.substr(start, end - start);
  };
  std::string conf = Path(name + ".asn1");
  // The generator text describes a SEQUENCE of two INTEGERs, modulus then exponent, each in hex
  // from the base64 element text. asn1parse writes it as DER, and "openssl rsa -RSAPublicKey_in"
  // rewrites that as a public key PEM.
  WriteFile(conf, "asn1=SEQUENCE:rsapub\n[rsapub]\nn=INTEGER:0x" + Hex(Base64Decode(element("Modulus"))) +
                      "\ne=INTEGER:0x" + Hex(Base64Decode(element("Exponent"))) + "\n");
  std::string der = Path(name + ".der"), pem = Path(name + ".pem");
  Run("openssl asn1parse -genconf " + conf + " -noout -out " + der);
  Run("openssl rsa -RSAPublicKey_in -inform DER -in " + der + " -pubout -out " + pem + " 2>/dev/null");
  return pem;
}

std::string OpenSslCli::RsaEncrypt(const std::string& publicPem, std::string_view plain) {
  // A fresh number per call gives each encryption its own input and output pair.
  std::string n = std::to_string(++FCounter);
  std::string in = Path("rsa-in" + n), out = Path("rsa-out" + n);
  WriteFile(in, std::string(plain));
  Run("openssl pkeyutl -encrypt -pubin -inkey " + publicPem + " -pkeyopt rsa_padding_mode:pkcs1 -in " + in + " -out " +
      out);
  return ReadFile(out);
}

bool OpenSslCli::VerifySha1(const std::string& publicPem, std::string_view data, std::string_view signature) {
  std::string n = std::to_string(++FCounter);
  std::string dataPath = Path("data" + n), sigPath = Path("sig" + n);
  WriteFile(dataPath, std::string(data));
  WriteFile(sigPath, std::string(signature));
  // Both exit 0 and the "Verified OK" line are needed for true; any other outcome returns false
  // without throwing.
  RunResult r = RunWithTimeout({"openssl", "dgst", "-sha1", "-verify", publicPem, "-signature", sigPath, dataPath}, {},
                               std::chrono::seconds(60));
  return r.ExitCode == 0 && r.Stdout.find("Verified OK") != std::string::npos;
}

std::string OpenSslCli::Pbkdf2Sha1Key(std::string_view password, std::string_view salt, int iterations) {
  std::string out = Path("kdf" + std::to_string(++FCounter));
  // Hex options carry any bytes, including NUL and "|"; the hexpass option
  // needs a non-empty value, so an empty password goes as pass:.
  std::string pass = password.empty() ? "pass:" : "hexpass:" + Hex(password);
  // The salt follows the same rule as the password: hex for any bytes, "salt:" when empty.
  std::string saltOpt = salt.empty() ? "salt:" : "hexsalt:" + Hex(salt);
  Run("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt " + pass + " -kdfopt " + saltOpt +
      " -kdfopt iter:" + std::to_string(iterations) + " -binary -out " + out + " PBKDF2");
  return ReadFile(out);
}

void OpenSslCli::AesCbcEncryptFile(const std::string& plainPath, const std::string& encryptedPath, std::string_view key,
                                   std::string_view iv, Padding padding) {
  // The key and IV go as hex on the command line. With Padding::None, openssl refuses a plain file
  // whose length is not a multiple of the 16-byte block, and Run then throws.
  Run("openssl enc -aes-256-cbc -K " + Hex(key) + " -iv " + Hex(iv) + (padding == Padding::None ? " -nopad" : "") +
      " -in " + plainPath + " -out " + encryptedPath);
}

}  // namespace zorp::test
