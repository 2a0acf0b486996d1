// The stand-in for a vault's management service: serves the protocol on a
// loopback port as the procedure rows say, and takes its orders on standard
// input, one line each (tests/standins/rpc_standin.h gives the shared lines
// and answer tokens), answering "ok", "error <text>" or a listing:
//
//   versions <protocol> <major> <minor> <build>
//   password <hex>                  the password the "password" check expects
//
// State lasts for the life of the process, across connections. It ends when
// standard input closes. Loopback only.

#include <gssapi/gssapi.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/operator_request.h"
#include "foundation/string_encryption.h"
#include "platform/coding.h"
#include "tests/standins/management_service/procedure_rows.h"
#include "tests/standins/rpc_standin.h"
#include "tests/support/hex_text.h"

namespace {

using namespace management_standin;
using rpc_standin::Answer;
using rpc_standin::Call;
using vault_test::unhex;

// Answers remote calls from a table of procedure rows, with scripted answers and a few real checks
// laid over the rows' defaults. For each call, serve decodes the arguments, records the call,
// takes any scripted answer, applies the row's check and builds the reply. Meanwhile command
// changes the script, the versions and the expected password from order lines. All three globals
// are shared between these two paths and guarded by the script's mutex, while the NTLM context
// belongs to a single connection.
rpc_standin::Script g_script;
std::uint32_t g_versions[4] = {5724, 6, 0, 0};  // protocol, major, minor, build
std::string g_password;

// Turns a default token of a procedure row into its current value; a token it does not know is
// returned unchanged. serve passes it to resultBytes with the mutex already held, so it must not
// lock again.
std::string defaultValue(const std::string& token) {
  if (token == "~") return std::string();
  const char* names[] = {"$protocol", "$major", "$minor", "$build"};
  for (int i = 0; i < 4; ++i)
    if (token == names[i]) return std::to_string(g_versions[i]);
  if (token == "$packed") {
    const std::uint32_t major = g_versions[1], minor = g_versions[2], build = g_versions[3];
    // From major 3 on, the build has the low byte and the minor the next: 6, 1, 7 gives 393216 +
    // 256 + 7 = 393479. Below that the build is dropped: 2, 5 gives 131077.
    return std::to_string(major >= 3 ? (major << 16) | (minor << 8) | build : (major << 16) | minor);
  }
  return token;
}

// The enciphered password of an authorisation is the one the test expects.
bool passwordMatches(const Call& call) {
  if (!call.decoded || call.argument.size() < 3) return false;
  try {
    return DecryptString(call.argument[2], call.argument[1], 33, true) == g_password;
  } catch (const std::exception&) {
    // An exception while deciphering counts as a mismatch, so the caller gets a refusal and the
    // connection goes on.
    return false;
  }
}

// One round of the connection's NTLM acceptor: status, token length, token.
std::vector<std::string> acceptNtlm(gss_ctx_id_t& context, const Call& call) {
  static gss_OID_desc ntlm = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
  const std::vector<std::string> refused = {"-1", "0", ""};
  if (!call.decoded || call.argument.size() < 2) return refused;
  OM_uint32 minor = 0;
  gss_OID_set_desc mechanisms = {1, &ntlm};
  gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
  if (GSS_ERROR(gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_ACCEPT, &credentials,
                                 nullptr, nullptr)))
    return refused;
  gss_buffer_desc in = {call.argument[1].size(), const_cast<char*>(call.argument[1].data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  // `context` is both input and output: empty in the first round, then carried by serve into the
  // next call on the same connection.
  const OM_uint32 major = gss_accept_sec_context(&minor, &context, credentials, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                                                 nullptr, &out, nullptr, nullptr, nullptr);
  gss_release_cred(&minor, &credentials);
  // The token is copied before its buffer is released; the fallback covers a round that produces
  // no output, where the pointer may be null.
  std::string token(static_cast<const char*>(out.value ? out.value : ""), out.length);
  gss_release_buffer(&minor, &out);
  if (GSS_ERROR(major)) {
    // Deleting also resets the handle, so a later attempt starts afresh and serve's final cleanup
    // does not delete it twice.
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    return refused;
  }
  const bool complete = !(major & GSS_S_CONTINUE_NEEDED);
  return {complete ? "1" : "0", std::to_string(token.size()), token};
}

void serve(int fd) {
  int connection;
  {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    connection = ++g_script.connections;
  }
  gss_ctx_id_t ntlmContext = GSS_C_NO_CONTEXT;
  for (std::string record; rpc_standin::readCall(fd, record);) {
    // The offsets count a four-byte record mark in front of the message. The arguments are taken
    // from byte 44, which fits a call with empty credential and verifier.
    const std::uint32_t xid = coding::get_be32(&record[4]);
    const std::uint32_t procedure = coding::get_be32(&record[24]);

    Answer answer;
    std::string reply;
    std::int64_t signalProcess = -1;
    {
      std::lock_guard<std::mutex> lock(g_script.mutex);
      const ProcedureRow* row = rpc_standin::rowOf(kProcedureRows, procedure);
      Call call{connection, procedure, xid, record, false, {}};
      if (row)
        call.decoded = rpc_standin::readArgument(row->argument, record.substr(44), g_versions[0], call.argument);
      // Recorded before an answer is chosen, so undecodable and unknown calls are listed as well.
      g_script.calls.push_back(call);
      const bool haveAnswer = g_script.take(procedure, answer);
      const std::string check = row && row->special ? row->special : "";
      if (check == "password" && !passwordMatches(call)) answer.values = {"-1"};
      if (check == "ntlm") {
        std::vector<std::string> values = acceptNtlm(ntlmContext, call);
        // The acceptor has already run, so the handshake advances even under a scripted answer.
        // Scripted values replace only the leading ones: a lone "-1" changes the status and keeps
        // the real token length and token.
        for (std::size_t i = 0; i < answer.values.size() && i < values.size(); ++i) values[i] = answer.values[i];
        answer.values = values;
      }
      // Only noted here; the event is raised once the reply has been sent and the mutex released.
      if (check == "signal" && call.decoded) signalProcess = std::stoll(call.argument[0]);
      // Procedures without a row are unavailable unless a raw result is given.
      const bool unavailable = !row && !answer.rawBody && (!haveAnswer || answer.accept == 0);
      const std::string result =
          row ? rpc_standin::resultBytes(row->result, row->defaults, answer.values, g_versions[0], defaultValue)
              : std::string();
      reply = rpc_standin::replyRecord(answer, xid, unavailable ? 3 : 0, result);
    }
    // Sent outside the lock, so a slow client does not hold up other connections or orders.
    const bool goOn = rpc_standin::sendReply(fd, answer, reply);
    if (signalProcess >= 0 && !answer.silent) {
      try {
        sys_SignalEvent(OPERATOR_RESULT_TEXT, static_cast<unsigned int>(signalProcess));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "management_service: %s\n", e.what());
      }
    }
    if (!goOn) break;
  }
  OM_uint32 minor = 0;
  if (ntlmContext != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ntlmContext, GSS_C_NO_BUFFER);
  ::close(fd);
}

std::string command(const std::string& line) {
  const std::vector<std::string> tokens = rpc_standin::words(line);
  if (tokens.empty()) return "error empty";
  std::lock_guard<std::mutex> lock(g_script.mutex);
  try {
    std::string reply;
    // The shared orders are tried first, so one of them would win over a line of the same name
    // below.
    if (g_script.command(tokens, reply)) return reply;
    if (tokens[0] == "versions" && tokens.size() == 5) {
      for (int i = 0; i < 4; ++i) g_versions[i] = static_cast<std::uint32_t>(std::stoul(tokens[i + 1]));
      return "ok";
    }
    if (tokens[0] == "password" && tokens.size() <= 2) {
      // Without a second word the expected password becomes empty.
      g_password = tokens.size() == 2 ? unhex(tokens[1]) : std::string();
      return "ok";
    }
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
  return "error unknown command";
}

}  // namespace

int main() { return rpc_standin::run("management_service", serve, command); }
