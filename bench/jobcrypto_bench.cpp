// DecryptJobFile on a 100 MiB job file against "openssl enc -d" on the same
// file and key, side by side. The file, its metadata and the AES key are made
// by the openssl command line once, before the first benchmark.
//
//   build/test/bench/jobcrypto_bench --benchmark_min_time=3
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>

#include "jobcrypto/jobcrypto.h"
#include "platform/text.h"
#include "platform/urlcodec.h"
#include "support/openssl_cli.h"
#include "support/test_support.h"

namespace zorp {
namespace {

constexpr int64_t FileBytes = int64_t{100} * 1024 * 1024;

struct Setup {
  test::TempDir Dir;
  std::unique_ptr<TRsaKeyMaterial> Key = CreateJobKeyPair(1024);
  std::string Encrypted = Dir.File("job.enc");
  std::string Metadata;
  std::string AesKey, IV = "0123456789abcdef";

  Setup() {
    test::OpenSslCli cli(Dir.Path());
    std::string pem = cli.PublicPemFromXml(Key->PublicKeyXml(), "client");
    const std::string password = "bench-password", salt = "bench-salt", iterations = "1000";
    AesKey = cli.Pbkdf2Sha1Key(password, salt, std::stoi(iterations));
    std::string plain = Dir.File("job.plain");
    test::OpenSslCli::Run("openssl rand -out " + plain + " " + std::to_string(FileBytes));
    cli.AesCbcEncryptFile(plain, Encrypted, AesKey, IV);
    std::string joined;
    for (const std::string& v : {password, salt, IV, iterations})
      joined += (joined.empty() ? "" : "|") + Base64Encode(cli.RsaEncrypt(pem, v));
    Metadata = UrlEncode(joined) + "; path=/";

    // The benchmark is only worth its figures when the result is right.
    {
      TFileStream input(Encrypted, FileMode::OpenRead);
      TFileStream output(Dir.File("job.check"), FileMode::Create);
      DecryptJobFile(input, output, Metadata, *Key);
    }
    test::OpenSslCli::Run("cmp " + plain + " " + Dir.File("job.check"));
    test::OpenSslCli::Run("rm " + plain + " " + Dir.File("job.check"));
  }
};

Setup& Inputs() {
  static Setup setup;
  return setup;
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// As the file printers use it: the plain file lands in a memory stream.
void BM_DecryptJobFileToMemory(benchmark::State& state) {
  Setup& in = Inputs();
  for (auto _ : state) {
    TFileStream input(in.Encrypted, FileMode::OpenRead);
    TMemoryStream output;
    DecryptJobFile(input, output, in.Metadata, *in.Key);
    benchmark::DoNotOptimize(output.Bytes().data());
  }
  state.SetBytesProcessed(state.iterations() * FileBytes);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_DecryptJobFileToMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same output as openssl's below, for a like-for-like ratio.
void BM_DecryptJobFileToDevNull(benchmark::State& state) {
  Setup& in = Inputs();
  for (auto _ : state) {
    TFileStream input(in.Encrypted, FileMode::OpenRead);
    TFileStream output("/dev/null", FileMode::Create);
    DecryptJobFile(input, output, in.Metadata, *in.Key);
  }
  state.SetBytesProcessed(state.iterations() * FileBytes);
}
BENCHMARK(BM_DecryptJobFileToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslEncDecryptToDevNull(benchmark::State& state) {
  Setup& in = Inputs();
  std::string command = "openssl enc -d -aes-256-cbc -K " + test::Hex(in.AesKey) + " -iv " + test::Hex(in.IV) +
                        " -in " + in.Encrypted + " -out /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl enc -d failed");
  }
  state.SetBytesProcessed(state.iterations() * FileBytes);
}
BENCHMARK(BM_OpensslEncDecryptToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorp

BENCHMARK_MAIN();
