#pragma once
// A small SMTP client for status mail: one message per call over the socket
// layer, to port "SMTPPort" (default 25) of the given server. Failures are
// written to the event log under the source "Sendmail"; nothing raises.

#include <string>
#include <vector>

class SendMail {
 public:
  // Sends one mail. `to` holds the recipients separated by commas and/or
  // blanks; an empty `from` is the sender address of getEmailFromAddress and
  // an empty subject "*** Tarnex Message ***". Returns 1 when the server took
  // the message for at least one recipient, 0 otherwise (also at once when
  // server, recipients or body are empty). The connect, like each reply, is
  // given up after "SMTPMaxAttempts" times "SMTPDelayPerAttempt"
  // milliseconds. `unused` is not read.
  static int sendMail(const std::string& server, const std::string& from, const std::string& to,
                      const std::string& subject, const std::string& body, bool unused = false);

  // "FromAddressOverride", else getDefaultEmailFromAddress(); the settings call's result.
  static int getEmailFromAddress(std::string& address);
  // Stores `address` as "FromAddressOverride"; the settings call's result.
  static int setEmailFromAddress(std::string& address);
  // "<program file name>_<computer>@<domain>", or "ViRadoru_<computer>@<domain>"
  // when the program's file name cannot be read.
  static std::string getDefaultEmailFromAddress();

  // Reads one whole server reply (every line of a multi-line one) within
  // "SMTPMaxAttempts" times "SMTPDelayPerAttempt" milliseconds from its
  // start, however slowly its bytes come. `text` (1,024 bytes, may be null)
  // gets the reply, at most 1,023 characters; `code` (may be null) the code
  // of its last line. A reply line is three digits followed by a blank, "-"
  // (more lines follow) or the line end; any other line ends the reply with
  // the code 0. When no whole reply arrives in time (silence, a trickle, a
  // closed connection) the code is 0 and the result 0; else 1.
  static int recvText(unsigned socket, int* code, char* text);
};

// Recipients of a list separated by commas and blanks (tabs, carriage returns
// and line feeds count as blanks), empty pieces skipped.
std::vector<std::string> splitMailRecipients(const std::string& list);

// The computer's name (sys_getnodename) and its domain (sys_getdomainname,
// else the host name's DNS suffix, else the computer name, as a workgroup
// machine holds it).
std::string mailComputerName();
std::string mailDomainName();
