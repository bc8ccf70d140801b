/*
 * Runs external command-line tools for tests and uses them to build TLS credentials on disk.
 * RunTool spawns argv directly through posix_spawnp, waits for it to end, and returns the exit
 * code with the text written to the output file. TestCredentials drives openssl through RunTool
 * from its constructor. Each step reads files that earlier steps wrote, so the calls must keep
 * their order, and a failing step throws with the tool's output. All files go into the folder
 * given to the constructor and are named through Path.
 */
#pragma once
// Runs a command-line tool (openssl, curl) for a test: argv without a shell, stdin from a file
// (by default /dev/null), stdout and stderr together into a file that is returned with the exit code.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The process environment, passed unchanged to every spawned tool.
extern char** environ;

namespace quorvel::platform::testing {

// Result of one tool run. exitCode stays -1 when the spawn fails or the child does not exit
// normally, for example when a signal kills it.
struct ToolResult {
  int exitCode = -1;
  std::string output;
};

// Blocks until the tool ends. outputFile is created or truncated with mode 0600 and read back
// afterwards, so a caller that reuses one file sees only the latest run.
inline ToolResult RunTool(const std::vector<std::string>& argv, const std::string& outputFile,
                          const std::string& inputFile = "/dev/null") {
  std::vector<char*> pointers;
  // posix_spawnp takes non-const char pointers. The strings in argv outlive the call, so pointing
  // into them is enough.
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  // The argument list must end with a null pointer.
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run only in the child. Descriptor 0 reads inputFile, 1 writes outputFile, and 2
  // becomes a copy of 1, so stderr and stdout share one file in the order they were written.
  posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ToolResult result;
  // argv[0] is looked up on PATH, and a nonzero return means no child to wait for.
  if (::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives 0 to 255, and termination by a signal gives -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The file is read whether or not the spawn succeeded.
  std::ifstream in(outputFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  result.output = text.str();
  return result;
}

// A certificate for localhost and 127.0.0.1 with its key in every form the server loads, and a
// second one issued through an intermediate: root.pem (the client's CA) signs intermediate.pem,
// which signs leaf.pem (key leaf.key); chain.pem holds leaf and intermediate in that order.
class TestCredentials {
 public:
  // Passphrase for the encrypted key files rsa1enc.key and rsa8enc.key.
  static constexpr const char* kPassword = "s3cret";

  // Any failing command throws and leaves the folder partly filled.
  explicit TestCredentials(std::string folder) : folder_(std::move(folder)) {
    const std::string passOut = std::string("pass:") + kPassword;
    // genpkey writes the RSA key in PKCS#8 PEM form, the base for every other RSA form below.
    Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", Path("rsa8.key")});
    Openssl({"req", "-x509", "-new", "-key", Path("rsa8.key"), "-subj", "/CN=localhost", "-days", "2", "-addext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1", "-out", Path("cert.pem")});
    Openssl({"x509", "-in", Path("cert.pem"), "-outform", "DER", "-out", Path("cert.der")});
    // The same key in traditional PKCS#1 PEM, then that form and PKCS#8 each encrypted with
    // kPassword.
    Openssl({"pkey", "-in", Path("rsa8.key"), "-traditional", "-out", Path("rsa1.key")});
    Openssl({"pkey", "-in", Path("rsa8.key"), "-traditional", "-aes256", "-passout", passOut, "-out",
             Path("rsa1enc.key")});
    Openssl({"pkcs8", "-topk8", "-in", Path("rsa8.key"), "-v2", "aes-256-cbc", "-passout", passOut, "-out",
             Path("rsa8enc.key")});
    Openssl({"pkey", "-in", Path("rsa8.key"), "-outform", "DER", "-out", Path("rsa.der")});  // PKCS#1
    // Unencrypted PKCS#8 in DER, beside the PKCS#1 DER above.
    Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", Path("rsa8.key"), "-outform", "DER", "-out", Path("rsa8.der")});
    // P-256 key with its own self-signed certificate, which has no subjectAltName.
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", Path("ec.key")});
    Openssl({"pkey", "-in", Path("ec.key"), "-outform", "DER", "-out", Path("ec.der")});
    Openssl({"req", "-x509", "-new", "-key", Path("ec.key"), "-subj", "/CN=localhost", "-days", "2", "-out",
             Path("ec.pem")});
    MakeChain();
  }
  // Plain concatenation with "/" and no normalisation.
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  void MakeChain() {
    // One P-256 key per chain member, written as root.key, intermediate.key and leaf.key.
    for (const char* name : {"root", "intermediate", "leaf"})
      Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", Path(name + std::string(".key"))});
    Openssl({"req", "-x509", "-new", "-key", Path("root.key"), "-subj", "/CN=Quorvel Test Root", "-days", "2", "-out",
             Path("root.pem")});
    Openssl({"req", "-new", "-key", Path("intermediate.key"), "-subj", "/CN=Quorvel Test Intermediate", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", "-out",
             Path("intermediate.csr")});
    // copy_extensions carries the CA constraints from the request into the certificate. Without
    // them the intermediate would not be accepted as an issuer of the leaf.
    Openssl({"x509", "-req", "-in", Path("intermediate.csr"), "-CA", Path("root.pem"), "-CAkey", Path("root.key"),
             "-set_serial", "2", "-days", "2", "-copy_extensions", "copyall", "-out", Path("intermediate.pem")});
    Openssl({"req", "-new", "-key", Path("leaf.key"), "-subj", "/CN=localhost", "-addext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1", "-out", Path("leaf.csr")});
    Openssl({"x509", "-req", "-in", Path("leaf.csr"), "-CA", Path("intermediate.pem"), "-CAkey",
             Path("intermediate.key"), "-set_serial", "3", "-days", "2", "-copy_extensions", "copyall", "-out",
             Path("leaf.pem")});
    // Leaf first, then intermediate, the order in which a server presents its chain.
    std::ofstream chain(Path("chain.pem"), std::ios::binary);
    chain << ReadAll(Path("leaf.pem")) << ReadAll(Path("intermediate.pem"));
  }
  // A missing file yields an empty string.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Takes args by value so that prepending "openssl" leaves the caller's list alone. Every run
  // overwrites openssl.out in the folder.
  void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    ToolResult result = RunTool(args, Path("openssl.out"));
    if (result.exitCode != 0) throw std::runtime_error("openssl failed: " + result.output);
  }
  std::string folder_;
};

}  // namespace quorvel::platform::testing
