// Key exchange and job decryption against vectors made by the openssl command
// line: PBKDF2 keys, AES-256-CBC job files, PKCS #1 v1.5 encrypted metadata
// values and signature checks with the published public key.
#include "jobcrypto/jobcrypto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "platform/urlcodec.h"
#include "printers/QivPrinters.h"
#include "support/envelopes.h"
#include "support/fake_printer.h"
#include "support/job_files.h"
#include "support/openssl_cli.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using test::OpenSslCli;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The four metadata values before RSA encryption.
struct JobKey {
  // Iterations stays text because it is RSA-encrypted as text like the other three values;
  // EncryptJobFile parses it with std::stoi only when it builds a file.
  std::string Password, Salt, IV, Iterations;
};

// The same seed always yields the same bytes, so every vector case and its expected plain text can
// be reproduced across runs. Only the low 8 bits of each 32-bit generator output are kept.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

// The IV has 16 characters, one AES block. The count of 1000 is also hard-coded in unpaddedFile,
// so the two must change together.
const JobKey DefaultKey{"Pa55word", "NaCl-salt", "0123456789abcdef", "1000"};

// The key pairs, the temporary directory and the openssl helper are static and made once per
// suite, so key generation runs once and every test shares the same two keys.
class JobCryptoTest : public ::testing::Test {
 protected:
  // Order matters here: Cli needs Dir's path, and each PEM is made from its key's public XML.
  // Tests then encrypt through openssl with Pem and decrypt in process with Key's private part.
  static void SetUpTestSuite() {
    Dir = std::make_unique<TempDir>();
    Cli = std::make_unique<OpenSslCli>(Dir->Path());
    Key = CreateJobKeyPair(1024);
    // OtherKey serves as the wrong key in the failure cases and as a second key that must differ
    // from Key.
    OtherKey = CreateJobKeyPair(1024);
    Pem = Cli->PublicPemFromXml(Key->PublicKeyXml(), "client");
    OtherPem = Cli->PublicPemFromXml(OtherKey->PublicKeyXml(), "other");
  }
  // Resets run in reverse order of creation, so the directory that Cli works in is removed last.
  static void TearDownTestSuite() {
    Key.reset();
    OtherKey.reset();
    Cli.reset();
    Dir.reset();
  }

  // Base64 of each value RSA-encrypted with the public key, joined by "|".
  static std::vector<std::string> EncryptedValues(const JobKey& key, const std::string& pem = Pem) {
    // The order Password, Salt, IV, Iterations is the order the metadata parser expects. Each
    // value is RSA-encrypted on its own and then Base64-encoded.
    std::vector<std::string> values;
    for (const std::string* v : {&key.Password, &key.Salt, &key.IV, &key.Iterations})
      values.push_back(Base64Encode(Cli->RsaEncrypt(pem, *v)));
    return values;
  }
  static std::string Join(const std::vector<std::string>& values) {
    std::string text;
    // There is no separator before the first value. One value gives that value alone, and an empty
    // vector gives "".
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "|" : "") + values[i];
    return text;
  }
  // Percent-encodes the joined text so that "|" and the Base64 characters "+", "/" and "="
  // survive. The "not percent-encoded" case shows that decryption also takes the raw form.
  static std::string Metadata(const JobKey& key) { return UrlEncode(Join(EncryptedValues(key))); }

  // Encrypts plain with the openssl command line as the server would; returns the file's path.
  static std::string EncryptJobFile(const std::string& plain, const JobKey& key, const std::string& name) {
    // Files are named after name, so later calls with the same name overwrite earlier files. The
    // vector loop reuses "vector" for every case.
    std::string plainPath = Dir->File(name + ".plain"), encPath = Dir->File(name + ".enc");
    WriteFile(plainPath, plain);
    // The AES key comes from PBKDF2 with SHA-1 over password and salt, computed by openssl and not
    // by the code under test, so both sides of each vector are independent.
    std::string aesKey = Cli->Pbkdf2Sha1Key(key.Password, key.Salt, std::stoi(key.Iterations));
    Cli->AesCbcEncryptFile(plainPath, encPath, aesKey, key.IV);
    return encPath;
  }

  static inline std::unique_ptr<TempDir> Dir;
  static inline std::unique_ptr<OpenSslCli> Cli;
  static inline std::unique_ptr<TRsaKeyMaterial> Key, OtherKey;
  static inline std::string Pem, OtherPem;
};

// A 1024-bit modulus is 128 bytes. 128 = 42*3 + 2, so its Base64 form is 43*4 = 172 characters and
// ends in exactly one "=", the first non-alphabet character, at index 171. AQAB is the Base64 form
// of exponent 65537.
TEST_F(JobCryptoTest, PublicKeyXmlHasTheStandardShape) {
  std::string xml = Key->PublicKeyXml();
  const std::string head = "<RSAKeyValue><Modulus>", tail = "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";
  ASSERT_EQ(xml.size(), head.size() + 172 + tail.size()) << xml;
  EXPECT_EQ(xml.substr(0, head.size()), head);
  EXPECT_EQ(xml.substr(head.size() + 172), tail);
  std::string modulus = xml.substr(head.size(), 172);
  EXPECT_EQ(modulus.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 171u);
  EXPECT_EQ(modulus.back(), '=');
  EXPECT_EQ(Key->Bits(), 1024);
  // Two generated pairs must differ, or the wrong-key cases below would prove nothing.
  EXPECT_NE(xml, OtherKey->PublicKeyXml());

  // The full text round-trips, and the reloaded key decrypts what openssl
  // encrypted for the original one.
  std::string full = Key->SaveToXml(KeyParts::WithPrivate);
  // Decrypting text that openssl made for the original key proves that the private part survived
  // the XML round trip, not only the public part.
  TRsaKeyMaterial reloaded = TRsaKeyMaterial::LoadFromXml(full);
  EXPECT_EQ(reloaded.PublicKeyXml(), xml);
  EXPECT_EQ(reloaded.Decrypt(Cli->RsaEncrypt(Pem, "hello")), "hello");
}

TEST_F(JobCryptoTest, SignatureOfThePublicKeyVerifiesWithThePublishedKey) {
  // Pins the exact length of the built-in key text, so any edit to it fails here first.
  EXPECT_EQ(BuiltInKeyPair.size(), 915u);
  TRsaKeyMaterial builtIn = TRsaKeyMaterial::LoadFromXml(BuiltInKeyPair);
  EXPECT_EQ(builtIn.Bits(), 1024);
  // Trim drops the trailing line break of the resource file before the exact comparison with the
  // built-in key's public XML.
  std::string published = Trim(ReadFile(std::string(ZORP_SOURCE_DIR) + "/resources/builtin-key-public.xml"));
  EXPECT_EQ(published, builtIn.PublicKeyXml());
  std::string publishedPem = Cli->PublicPemFromXml(published, "published");

  std::string data = Key->PublicKeyXml();
  std::string signature = SignWithClientKey(data);
  // 172 Base64 characters encode the 128 bytes of a 1024-bit RSA signature, with no line breaks or
  // blanks.
  EXPECT_EQ(signature.size(), 172u);
  EXPECT_EQ(signature.find_first_of("\r\n "), std::string::npos);
  // PKCS #1 v1.5 signatures are deterministic, so signing the same data twice must give the same
  // text.
  EXPECT_EQ(SignWithClientKey(data), signature);
  EXPECT_NE(SignWithClientKey(OtherKey->PublicKeyXml()), signature);
  // Verification runs in openssl with the key from the published file, so the built-in private key
  // and the published public key must form one pair.
  EXPECT_TRUE(Cli->VerifySha1(publishedPem, data, Base64Decode(signature)));
  // One extra byte in the data must make the same signature fail.
  EXPECT_FALSE(Cli->VerifySha1(publishedPem, data + " ", Base64Decode(signature)));
}

TEST_F(JobCryptoTest, DecryptWithKeyReadsFromInputPositionAndWritesAtOutputPosition) {
  // The embedded NUL gives 9 value bytes and checks that lengths are taken as counts and not as C
  // strings. The expected output is 5 + 9 = 14 bytes.
  TMemoryStream input("skip" + Cli->RsaEncrypt(Pem, std::string("pass\0word", 9)));
  // Input starts after the 4 bytes of "skip", and output starts at its end, so reads and writes
  // must start at the streams' current positions rather than at zero.
  input.SetPosition(4);
  TMemoryStream output("kept:");
  output.Seek(0, SeekOrigin::End);
  DecryptWithKey(input, output, *Key);
  EXPECT_EQ(output.Bytes(), std::string("kept:pass\0word", 14));
}

// One decryption vector: the plain bytes, the key values that encrypt them and a function that
// builds the metadata text.
struct VectorCase {
  const char* Name;
  std::string Plain;
  JobKey Key;
  // Builds the metadata text from the four Base64 values.
  std::function<std::string(const std::vector<std::string>&)> Metadata;
};

TEST_F(JobCryptoTest, DecryptsJobFilesMadeByOpensslToExactlyTheirBytes) {
  auto urlEncoded = [](const std::vector<std::string>& v) { return UrlEncode(Join(v)); };
  // The password and salt hold NUL, "|", ";", "%" and 0xFF bytes, which would break the separators
  // or the percent-decoding if they were not RSA-encrypted and Base64-encoded first. An iteration
  // count of 1 is the smallest accepted.
  const JobKey binaryKey{std::string("p\0|;%\xFF", 6), std::string("\0\x80salt", 6), RandomBytes(16, 7), "1"};
  // The empty file and the 64-byte file each end in a block of padding only. The 3 MiB + 5 case
  // spans several decryption buffers. The cookie case needs the text from ";" on to be ignored. In
  // the fifth-part case a sixth, empty part follows, so parts beyond four are accepted. The last
  // case needs blanks and line breaks inside Base64 to be skipped.
  const std::vector<VectorCase> cases = {
      {"text file", "Hello, printer\r\n", DefaultKey, urlEncoded},
      {"empty plain file", "", DefaultKey, urlEncoded},
      {"whole blocks", RandomBytes(64, 1), DefaultKey, urlEncoded},
      {"several buffers", RandomBytes(3 * 1024 * 1024 + 5, 2), {"pw", "salt", RandomBytes(16, 3), "20000"}, urlEncoded},
      {"binary key values", RandomBytes(1000, 4), binaryKey, urlEncoded},
      {"empty password and salt", "x", {"", "", "fedcba9876543210", "7"}, urlEncoded},
      {"not percent-encoded", "abc", DefaultKey, [](const std::vector<std::string>& v) { return Join(v); }},
      {"cookie attributes", "abc", DefaultKey,
       [&](const std::vector<std::string>& v) { return urlEncoded(v) + "; path=/; HttpOnly"; }},
      {"fifth part", "abc", DefaultKey,
       [](const std::vector<std::string>& v) { return UrlEncode(Join(v) + "|" + v[0] + "|"); }},
      {"blanks and line breaks in Base64", "abc", DefaultKey,
       [](std::vector<std::string> v) {
         // Each value is 172 characters long, so the cuts at 10 and 60 fall inside every value.
         for (std::string& s : v) s = s.substr(0, 10) + " \r\n\t" + s.substr(10, 50) + "\n" + s.substr(60);
         return UrlEncode(Join(v));
       }},
  };
  // Every case writes the same "vector" files, so each case overwrites the one before it.
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string encPath = EncryptJobFile(c.Plain, c.Key, "vector");
    TFileStream input(encPath, FileMode::OpenRead);
    input.Seek(0, SeekOrigin::End);  // the whole file is read, wherever the stream stands
    TMemoryStream output;
    // Fresh RSA values are made for each case, so the metadata always matches this case's key
    // values.
    const std::string metadata = c.Metadata(EncryptedValues(c.Key));
    DecryptJobFile(input, output, metadata, *Key);
    // EXPECT_TRUE with == keeps megabytes of binary out of the failure text, and only the two
    // sizes are printed.
    EXPECT_TRUE(output.Bytes() == c.Plain) << output.Bytes().size() << " bytes instead of " << c.Plain.size();

    // The block-by-block reader gives the same bytes, read backwards in
    // pieces that start and end inside blocks.
    TDecryptingStream plain(input, JobKeyParams(metadata, *Key));
    // The size must already exclude the padding when the stream is opened, before any read.
    ASSERT_EQ(plain.Size(), static_cast<int64_t>(c.Plain.size()));
    std::string read(c.Plain.size(), '\0');
    // Reads run from the end backwards in pieces of 1237 bytes. 1237 is not a multiple of 16, so
    // piece edges fall inside blocks: for an end of 2000 the piece starts at 763 = 47*16 + 11. An
    // empty file skips the loop.
    for (int64_t end = plain.Size(); end > 0;) {
      const int64_t start = std::max<int64_t>(0, end - 1237);
      plain.SetPosition(start);
      plain.ReadBuffer(read.data() + start, static_cast<size_t>(end - start));
      end = start;
    }
    EXPECT_TRUE(read == c.Plain);
    char byte;
    // At the end position a read must return 0 and not fail.
    plain.Seek(0, SeekOrigin::End);
    EXPECT_EQ(plain.Read(&byte, 1), 0u);
  }
}

TEST_F(JobCryptoTest, BlockReaderReadsAnyRangeAndFailsOnAFileCutUnderIt) {
  const std::string plain = RandomBytes(600000 + 7, 9);  // more than one decryption buffer
  const std::string path = EncryptJobFile(plain, DefaultKey, "ranges");
  TFileStream cipher(path, FileMode::OpenRead);
  TDecryptingStream stream(cipher, JobKeyParams(Metadata(DefaultKey), *Key));
  struct Range {
    int64_t Position;
    size_t Count, Expected;
  };
  const int64_t size = static_cast<int64_t>(plain.size());
  // The ranges are: first byte; a read across the first block edge; exactly the second block; a
  // long run across buffers; a request past the end, cut to size-1; the last 3 bytes; and at or
  // beyond the end, which returns 0.
  for (const Range& r : std::vector<Range>{{0, 1, 1},
                                           {15, 2, 2},
                                           {16, 16, 16},
                                           {5, 300000, 300000},
                                           {1, plain.size(), plain.size() - 1},
                                           {size - 3, 100, 3},
                                           {size, 10, 0},
                                           {size + 50, 10, 0}}) {
    SCOPED_TRACE(r.Position);
    std::string buffer(r.Count, '\0');
    stream.SetPosition(r.Position);
    ASSERT_EQ(stream.Read(buffer.data(), r.Count), r.Expected);
    if (r.Expected > 0) {
      EXPECT_TRUE(buffer.substr(0, r.Expected) == plain.substr(static_cast<size_t>(r.Position), r.Expected));
    }
    // The position advances only by the bytes actually read, so a position set beyond the end
    // stays where it was set.
    EXPECT_EQ(stream.Position(), r.Position + static_cast<int64_t>(r.Expected));
  }
  // The stream is read-only, so any write raises EStreamError.
  EXPECT_THROW(stream.WriteBuffer("x"), EStreamError);

  // The file cut short after the stream checked it: reading what is gone
  // fails as decryption, and the stream stays failed, so that a reader that
  // swallowed the error cannot go on with what is left.
  EXPECT_EQ(stream.Failure(), nullptr);
  // 4096 bytes is far below offset 300000, so the read below finds no cipher bytes where it needs
  // them.
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  std::string buffer(100, '\0');
  stream.SetPosition(300000);
  try {
    stream.Read(buffer.data(), buffer.size());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    // The stream's EReadError comes back as a plain Exception with "Decryption error: " in front
    // of its message, as in the TFailingStream test.
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Decryption error: Stream read error");
  }
  ASSERT_NE(stream.Failure(), nullptr);
  EXPECT_EQ(stream.Failure()->Message(), "Decryption error: Stream read error");
  // Position 100 lies inside the 4096 bytes still on disk, yet the read still throws, because the
  // failure stays with the stream.
  stream.SetPosition(100);
  EXPECT_THROW(stream.Read(buffer.data(), buffer.size()), Exception);
}

TEST_F(JobCryptoTest, DecryptsFileToFileAfterOutputPosition) {
  std::string plain = RandomBytes(100000, 5);
  std::string encPath = EncryptJobFile(plain, DefaultKey, "file");
  TFileStream input(encPath, FileMode::OpenRead);
  {
    // "head" is written first, so the plain bytes must be appended after the output's position.
    // The inner scope closes the file before it is read back.
    TFileStream output(Dir->File("out"), FileMode::Create);
    output.WriteBuffer("head");
    DecryptJobFile(input, output, Metadata(DefaultKey), *Key);
  }
  EXPECT_TRUE(ReadFile(Dir->File("out")) == "head" + plain);
}

// Metadata and JobFile are functions, so each case builds its files only when the loop reaches it;
// JobFile runs first.
struct BadInputCase {
  const char* Name;
  std::function<std::string()> Metadata;
  std::function<std::string()> JobFile;  // path of the encrypted file
  const char* ClassName;
  std::string Message;
};

TEST_F(JobCryptoTest, BadInputRaisesTheRightClassAndMessage) {
  // A plain file whose bytes are known, so that any block decrypts to "A"s.
  const std::string plain(100, 'A');
  // Each call encrypts the 100 "A"s again into "good.enc". With padding the file has 112 bytes,
  // seven blocks.
  auto goodFile = [&] { return EncryptJobFile(plain, DefaultKey, "good"); };
  // Index 0 to 3 picks Password, Salt, IV or Iterations and changes it before RSA encryption, so
  // the value decrypts correctly but is itself wrong.
  auto withValue = [](size_t index, const std::string& value) {
    return [index, value] {
      JobKey k = DefaultKey;
      std::string* fields[] = {&k.Password, &k.Salt, &k.IV, &k.Iterations};
      *fields[index] = value;
      return Metadata(k);
    };
  };
  // Changes one Base64 value after encryption, so RSA decryption or Base64 decoding itself must
  // fail.
  auto replaceValue = [](size_t index, const std::function<std::string(const std::string&)>& change) {
    return [index, change] {
      std::vector<std::string> v = EncryptedValues(DefaultKey);
      v[index] = change(v[index]);
      return UrlEncode(Join(v));
    };
  };
  // Drops bytes from the end of a good file: dropping 5 leaves 107 bytes, not whole blocks;
  // dropping 16 leaves 96 bytes that end in a data block whose last byte reads as invalid padding.
  auto cutFile = [&](size_t dropped) {
    return [&, dropped] {
      std::string data = ReadFile(goodFile());
      WriteFile(Dir->File("cut.enc"), data.substr(0, data.size() - dropped));
      return Dir->File("cut.enc");
    };
  };
  // Encrypts 32 bytes without padding, so the final block's last byte, chosen by the case, is what
  // the decryptor takes as the padding length. The 1000 must match DefaultKey.Iterations.
  auto unpaddedFile = [&](const std::string& last) {
    return [&, last] {
      std::string key = Cli->Pbkdf2Sha1Key(DefaultKey.Password, DefaultKey.Salt, 1000);
      WriteFile(Dir->File("nopad.plain"), std::string(16, 'A') + std::string(15, 'A') + last);
      Cli->AesCbcEncryptFile(Dir->File("nopad.plain"), Dir->File("nopad.enc"), key, DefaultKey.IV,
                             OpenSslCli::Padding::None);
      return Dir->File("nopad.enc");
    };
  };
  auto metadata = [](const std::string& text) { return [text] { return text; }; };
  auto goodMetadata = [] { return Metadata(DefaultKey); };
  // The count found follows this text. Empty metadata still splits into one part, so it reports 1.
  const std::string fewer = "Invalid encryption metadata: 4 values separated by \"|\" expected, found ";
  const std::string notDecrypted = "RSA decryption failed: the value does not decrypt with this key";
  const std::string badPadding = "Decryption error: Invalid padding: wrong key or damaged file";

  const std::vector<BadInputCase> cases = {
      {"three parts", metadata("a|b|c"), goodFile, "Exception", fewer + "3"},
      {"empty metadata", metadata(""), goodFile, "Exception", fewer + "1"},
      {"fourth part behind the semicolon",
       [] {
         // This text is not percent-encoded. Everything from ";" on is dropped as in the cookie
         // case, so only three parts remain.
         std::vector<std::string> v = EncryptedValues(DefaultKey);
         return v[0] + "|" + v[1] + "|" + v[2] + ";|" + v[3];
       },
       goodFile, "Exception", fewer + "3"},
      {"value encrypted with another key", [] { return UrlEncode(Join(EncryptedValues(DefaultKey, OtherPem))); },
       goodFile, "ECryptoError", notDecrypted},
      {"damaged value",
       replaceValue(1,
                    [](const std::string& b64) {
                      // Flipping one bit of ciphertext byte 60 breaks the PKCS #1 padding check,
                      // so the value fails like one encrypted for another key.
                      std::string bytes = Base64Decode(b64);
                      bytes[60] = static_cast<char>(bytes[60] ^ 0x01);
                      return Base64Encode(bytes);
                    }),
       goodFile, "ECryptoError", notDecrypted},
      {"empty value", replaceValue(0, [](const std::string&) { return std::string(); }), goodFile, "ECryptoError",
       "RSA decryption failed: the value is empty"},
      {"value of Base64 noise only", replaceValue(2, [](const std::string&) { return std::string("!!** "); }), goodFile,
       "ECryptoError", "RSA decryption failed: the value is empty"},
      {"value longer than the key",
       replaceValue(3, [](const std::string&) { return Base64Encode(std::string(129, '\x01')); }), goodFile,
       "ECryptoError", "RSA decryption failed: the value has 129 bytes, more than the key's 128"},
      {"iteration count no number", withValue(3, "1e3"), goodFile, "EConvertError", "\"1e3\" is an invalid integer"},
      {"iteration count empty", withValue(3, ""), goodFile, "EConvertError", "\"\" is an invalid integer"},
      {"iteration count beyond 32 bits", withValue(3, "4294968296"), goodFile, "EConvertError",
       "\"4294968296\" is an invalid integer"},
      {"zero iterations", withValue(3, "0"), goodFile, "Exception",
       "Decryption error: Invalid iteration count 0, at least 1 expected"},
      {"negative iterations", withValue(3, "-1000"), goodFile, "Exception",
       "Decryption error: Invalid iteration count -1000, at least 1 expected"},
      // A count of 2^31-1 would take about twenty minutes per file.
      {"iterations above ten million", withValue(3, "10000001"), goodFile, "Exception",
       "Decryption error: Invalid iteration count 10000001, at most 10000000 allowed"},
      {"largest iteration count", withValue(3, "2147483647"), goodFile, "Exception",
       "Decryption error: Invalid iteration count 2147483647, at most 10000000 allowed"},
      {"IV of 15 bytes", withValue(2, "0123456789abcde"), goodFile, "Exception",
       "Decryption error: Invalid initialisation vector of 15 bytes, 16 expected"},
      {"IV of 32 bytes", withValue(2, std::string(32, 'i')), goodFile, "Exception",
       "Decryption error: Invalid initialisation vector of 32 bytes, 16 expected"},
      {"wrong password", withValue(0, "Pa55worD"), goodFile, "Exception", badPadding},
      {"truncated inside a block", goodMetadata, cutFile(5), "Exception",
       "Decryption error: The encrypted file of 107 bytes is not a whole number of 16-byte blocks"},
      {"truncated by a block", goodMetadata, cutFile(16), "Exception", badPadding},
      {"padding byte zero", goodMetadata, unpaddedFile(std::string(1, '\0')), "Exception", badPadding},
      {"padding byte beyond a block", goodMetadata, unpaddedFile("\x11"), "Exception", badPadding},
      {"padding bytes that differ", goodMetadata, unpaddedFile("\x02"), "Exception", badPadding},
      {"empty job file", goodMetadata,
       [] {
         // A zero-length job file must be refused with its own message rather than as a
         // block-count or padding error.
         WriteFile(Dir->File("empty.enc"), "");
         return Dir->File("empty.enc");
       },
       "Exception", "Decryption error: The encrypted file is empty"},
  };
  // Counts PBKDF2 runs across all cases. The limit below requires range errors for the IV and the
  // count to be raised before any derivation starts.
  const uint64_t derivationsBefore = JobKeyDerivationCount();
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = c.JobFile();
    std::string meta = c.Metadata();
    TFileStream input(path, FileMode::OpenRead);
    TMemoryStream output;
    try {
      // Every case must throw, and the class name and message must match exactly, not only the
      // exception type.
      DecryptJobFile(input, output, meta, *Key);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.ClassName);
      EXPECT_EQ(e.Message(), c.Message);
      // Failures of the metadata come before any AES work.
      if (c.Message.rfind("Decryption error: ", 0) != 0) {
        EXPECT_EQ(output.Size(), 0);
      }
    }
    // The block-by-block reader refuses the same files alike, when opened.
    try {
      // A fresh file stream is opened, so the position left by the first attempt cannot matter.
      TFileStream cipher(path, FileMode::OpenRead);
      TDecryptingStream plain(cipher, JobKeyParams(meta, *Key));
      ADD_FAILURE() << "no exception from the block reader";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.ClassName);
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  // Only the good count (under the wrong password, then the right one) was derived.
  EXPECT_LE(JobKeyDerivationCount() - derivationsBefore, 2u);
}

// The files of one request share password, salt and count: the real text
// printer prints five encrypted file jobs with a single key derivation.
TEST(JobKeyDerivationTest, FiveFilesOfOneRequestDeriveTheKeyOnce) {
  // TEMP points at a temporary directory that is removed when the test ends.
  test::TempDir temp;
  test::ScopedEnv tempEnv("TEMP", temp.Path());
  auto fake = std::make_unique<test::TFakePrinter>();
  fake->Names = {"Main"};
  // The raw pointer stays valid while scope owns the printer, and it is used to read the draw
  // calls at the end.
  test::TFakePrinter* printer = fake.get();
  TPrinterObjectScope scope(std::move(fake));
  ScriptedUserInterface ui;
  TApplication app(ui, {});
  test::RecordingCommandRunner commands;
  JobContext context{app, commands};
  // These globals switch the print path to encrypted jobs. ForgetDerivedJobKey drops any key
  // cached by earlier tests, so the counts below start clean, and everything is reset at the end
  // for later tests.
  ClientRsaKey = CreateJobKeyPair(1024);
  ForgetDerivedJobKey();
  JobFilesEncrypted = true;
  test::RequestEncryption encryption(temp.Path(), *ClientRsaKey);
  // Each call takes the metadata from the current request state. Each file is encrypted into the
  // same "job.enc", whose bytes then go into a job buffer after the "qelPF:" file name and "|".
  // The draws below show that only the "page N" line arrives as drawn text.
  auto printFiles = [&](int first, int count) {
    EncryptionMetadata = encryption.Metadata();
    for (int i = first; i < first + count; ++i) {
      encryption.EncryptFile("0|4|Sans|10|0|0|0|0|#000|0|0|0|0\npage " + std::to_string(i), temp.File("job.enc"));
      ExecuteClientPrintJob(
          context, test::JobBuffer("qelPF:file" + std::to_string(i) + ".ztxt|" + ReadFile(temp.File("job.enc")), 0));
    }
  };

  const uint64_t before = JobKeyDerivationCount();
  printFiles(1, 5);
  // Five files under one password, salt and count must derive the key only once.
  EXPECT_EQ(JobKeyDerivationCount() - before, 1u);
  // Another salt is another key; the next request starts afresh.
  encryption.Salt = "other salt";
  printFiles(6, 2);
  EXPECT_EQ(JobKeyDerivationCount() - before, 2u);
  // Even with an unchanged salt, the next file must derive again after the cache is cleared.
  ForgetDerivedJobKey();
  printFiles(8, 1);
  EXPECT_EQ(JobKeyDerivationCount() - before, 3u);

  // Any message box means a job failed. On failure the first box's text is printed.
  EXPECT_TRUE(ui.Boxes.empty()) << ui.Boxes[0].Text;
  std::vector<std::string> texts;
  for (const test::DrawCall& draw : *printer->Draws) texts.push_back(draw.Text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"page 1", "page 2", "page 3", "page 4", "page 5", "page 6", "page 7", "page 8"}));
  JobFilesEncrypted = false;
  EncryptionMetadata.clear();
  ClientRsaKey.reset();
}

// A stream whose reads fail, as a file on a vanished disk would.
class TFailingStream final : public TStream {
 public:
  // Every read throws, whatever the buffer, so the very first read of the AES step fails. Writes
  // are discarded, and seeks always report 0.
  size_t Read(void*, size_t) override { throw EReadError("Stream read error"); }
  void Write(const void*, size_t) override {}
  int64_t Seek(int64_t, SeekOrigin) override { return 0; }
};

TEST_F(JobCryptoTest, StreamFailuresOfTheAesStepBecomeDecryptionErrors) {
  TFailingStream input;
  TMemoryStream output;
  // The key values are given directly, bypassing the metadata and RSA. One iteration keeps the
  // derivation cheap.
  TJobKeyParams params{"pw", "salt", "0123456789abcdef", 1};
  try {
    DecryptJobStream(input, output, params);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Decryption error: Stream read error");
  }
}

TEST(RsaKeyMaterialTest, RefusesUnusableKeysWithReasons) {
  // Loading only the public XML of the built-in pair gives a key with no private part, used for
  // the three refusals below.
  TRsaKeyMaterial publicOnly =
      TRsaKeyMaterial::LoadFromXml(TRsaKeyMaterial::LoadFromXml(BuiltInKeyPair).PublicKeyXml());
  EXPECT_FALSE(publicOnly.HasPrivatePart());
  struct Case {
    const char* Name;
    std::function<void()> Call;
    std::string Message;  // prefix
  };
  // "not XML" checks only the prefix, since the parser's own detail follows it. "tiny key"
  // requires sizes such as 100 bits to be refused before generation.
  const std::vector<Case> cases = {
      {"not XML", [] { TRsaKeyMaterial::LoadFromXml("<RSAKeyValue><Modulus>"); }, "Invalid RSA key XML: "},
      {"other element", [] { TRsaKeyMaterial::LoadFromXml("<KeyValue/>"); },
       "Invalid RSA key XML: RSAKeyValue element expected"},
      {"no exponent", [] { TRsaKeyMaterial::LoadFromXml("<RSAKeyValue><Modulus>AQAB</Modulus></RSAKeyValue>"); },
       "Invalid RSA key XML: no Exponent value"},
      {"sign without private part", [&] { publicOnly.SignSha1("x"); },
       "RSA signing failed: the key has no private part"},
      {"decrypt without private part", [&] { publicOnly.Decrypt("x"); },
       "RSA decryption failed: the key has no private part"},
      {"export private part that is absent", [&] { publicOnly.SaveToXml(KeyParts::WithPrivate); },
       "The RSA key has no private part"},
      {"tiny key", [] { CreateJobKeyPair(100); }, "RSA key generation failed: invalid key size 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Call();
      ADD_FAILURE() << "no exception";
    } catch (const ECryptoError& e) {
      // rfind with position 0 returns 0 only when the message starts with the expected prefix.
      EXPECT_EQ(e.Message().rfind(c.Message, 0), 0u) << e.Message();
    }
  }
}

}  // namespace
}  // namespace zorp
