// The option-block reader on job files that hold no separator at all, the
// worst case for the backward search: plain files read from disk, and the
// same files encrypted, read through the decrypting stream. Time should grow
// linearly with the size. The files are made once, in the temporary folder
// (about 2 GiB for each of the two kinds at the largest size).
//
//   build/test/bench/joboptions_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "jobcrypto/jobcrypto.h"
#include "jobs/joboptions.h"
#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "platform/stream.h"
#include "support/job_files.h"
#include "support/openssl_cli.h"
#include "support/test_support.h"

namespace zorp {
namespace {

struct Inputs {
  test::TempDir Dir;
  std::unique_ptr<TRsaKeyMaterial> Key = CreateJobKeyPair(1024);
  test::RequestEncryption Encryption{Dir.Path(), *Key};
  std::map<int64_t, std::string> Plain, Encrypted;

  const std::string& PlainFile(int64_t mib) {
    std::string& path = Plain[mib];
    if (path.empty()) {
      path = Dir.File("plain-" + std::to_string(mib) + ".zpdf");
      TFileStream out(path, FileMode::Create);
      const std::string block(1 << 20, 'A');
      for (int64_t i = 0; i < mib; ++i) out.WriteBuffer(block);
    }
    return path;
  }
  const std::string& EncryptedFile(int64_t mib) {
    std::string& path = Encrypted[mib];
    if (path.empty()) {
      path = Dir.File("encrypted-" + std::to_string(mib) + ".zpdf");
      test::OpenSslCli cli(Dir.Path());
      cli.AesCbcEncryptFile(PlainFile(mib), path,
                            cli.Pbkdf2Sha1Key(Encryption.Password, Encryption.Salt, Encryption.Iterations),
                            Encryption.IV);
    }
    return path;
  }
};

Inputs& Files() {
  static Inputs inputs;
  return inputs;
}

void ExpectRefused(TStream& stream) {
  ScriptedUserInterface ui;
  TZPDFOptions options;
  try {
    ReadPdfJobOptions(options, stream, nullptr, ui);
  } catch (const EReadError&) {
    return;
  }
  throw std::runtime_error("a file without a separator was not refused");
}

void BM_NoSeparatorPlain(benchmark::State& state) {
  const std::string& path = Files().PlainFile(state.range(0));
  for (auto _ : state) {
    TFileStream file(path, FileMode::OpenRead);
    ExpectRefused(file);
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void BM_NoSeparatorEncrypted(benchmark::State& state) {
  const std::string& path = Files().EncryptedFile(state.range(0));
  const TJobKeyParams params = JobKeyParams(Files().Encryption.Metadata(), *Files().Key);
  for (auto _ : state) {
    TFileStream file(path, FileMode::OpenRead);
    TDecryptingStream plain(file, params);
    ExpectRefused(plain);
  }
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

BENCHMARK(BM_NoSeparatorPlain)->RangeMultiplier(2)->Range(16, 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoSeparatorEncrypted)->RangeMultiplier(2)->Range(16, 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorp

BENCHMARK_MAIN();
