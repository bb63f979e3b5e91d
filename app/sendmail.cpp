#include "app/sendmail.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "app/account_session.h"
#include "app/config.h"
#include "app/dkim_setup.h"
#include "app/outcome.h"
#include "app/outbox_run.h"
#include "app/sendmail_options.h"
#include "app/sysexits.h"
#include "app/trace.h"
#include "message/address_list.h"
#include "message/aliases.h"
#include "message/mail_address.h"
#include "smtp/message_sources.h"
#include "smtp/smtp_send.h"
#include "message/submitted_message.h"
#include "net/block_socket.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "util/base64.h"
#include "util/header_line.h"
#include "util/host_port.h"
#include "util/mail_date.h"
#include "util/text.h"

namespace ravenpost {

namespace {


int Fail(std::FILE* err, int code, const std::string& line) {
    const std::string text = "ravenpost: " + line + "\n";
    std::fputs(text.c_str(), err);
    return code;
}

bool HasHighByte(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

std::string DomainOf(const std::string& address) {
    const std::size_t at = address.rfind('@');
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// An aliases file is a few hundred lines at most.
constexpr std::int64_t kMaxAliasesBytes = 1 << 20;
// Far above any real header block (Postfix takes 100 KiB), and all of it is held in memory.
constexpr std::size_t kMaxHeaderBlock = 1 << 20;

// Where the bare names in an address list end; none when the list cannot be read (it is
// then sent as it is).
std::vector<std::size_t> BareNameEnds(const std::string& value) {
    std::vector<std::size_t> ends;
    std::string ignored;
    if (!FindAddressesWithoutDomain(value, ends, ignored)) ends.clear();
    return ends;
}

enum class TReadOutcome { Read, Failed, HeaderTooLarge };

// Reads standard input whole, but stops as soon as its header block passes
// kMaxHeaderBlock: such a block is refused, and is not held to find that out.
TReadOutcome ReadMessageText(std::FILE* input, bool dotEnds, std::string& out) {
    char buffer[65536];
    bool headerEnded = false;
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, input);
        out.append(buffer, n);
        if (!headerEnded) {
            const THeaderExtent extent = HeaderExtent(out, dotEnds);
            if (extent.Size > kMaxHeaderBlock) return TReadOutcome::HeaderTooLarge;
            headerEnded = extent.Ended;
        }
        if (n < sizeof buffer) return std::ferror(input) ? TReadOutcome::Failed : TReadOutcome::Read;
    }
}

// Where the session stopped: the program's one line for it, and sendmail's exit code.
TOutcome SessionFailure(TSMTPSend& smtp, bool loginMissing) {
    TFailure f = FailureOf(smtp);
    if (loginMissing) f.Step = "login";
    f.AuthMissing = loginMissing && smtp.FindCapability("AUTH").empty();
    TOutcome outcome =
        Describe(f, {JoinHostPort(smtp.TargetHost, smtp.TargetPort),
                     smtp.Sock.ProxyHost.empty()
                         ? ""
                         : JoinHostPort(smtp.Sock.ProxyHost, smtp.Sock.ProxyPort)});
    if (f.StartTlsMissing || f.AuthMissing)
        outcome.ExitCode = kExConfig;  // the account asks for what this server does not do
    else if (f.SocketError == WSAEADDRNOTAVAIL || f.SocketError == WSAEAFNOSUPPORT)
        outcome.ExitCode = kExConfig;  // its source address: not this machine's, or no match
    else if (outcome.ExitCode == kExitTryAgain)
        outcome.ExitCode = kExTempFail;
    else if (f.Step == "sender" || f.Step == "recipient")
        outcome.ExitCode = kExNoUser;
    else if (f.Step == "login")
        outcome.ExitCode = kExNoPerm;
    else
        outcome.ExitCode = kExUnavailable;
    return outcome;
}

// Adds each address of a list to recipients once, in order.
bool AddRecipients(const std::string& list, std::vector<std::string>& recipients,
                   std::set<std::string>& seen, std::string& error) {
    std::vector<TMailbox> boxes;
    if (!ParseAddressList(list, boxes, error)) return false;
    for (const TMailbox& box : boxes)
        if (seen.insert(box.Address).second) recipients.push_back(box.Address);
    return true;
}

}  // namespace

bool StartedAs(const char* argv0, const char* name) {
    if (argv0 == nullptr) return false;
    const char* slash = std::strrchr(argv0, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : argv0, name) == 0;
}

bool StartedAsSendmail(const char* argv0) { return StartedAs(argv0, "sendmail"); }

std::string DisplayNamePhrase(const std::string& name) {
    if (HasHighByte(name)) return "=?utf-8?B?" + Base64Encode(name) + "?=";
    bool plain = !name.empty() && name.front() != ' ' && name.back() != ' ';
    for (const char c : name) {
        const bool atext = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') ||
                           std::strchr(" !#$%&'*+-/=?^_`{|}~", c) != nullptr;
        plain = plain && c != '\0' && atext;
    }
    if (plain) return name;
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

int RunSendmail(const std::vector<std::string>& args, std::FILE* input, std::FILE* err) {
    TSendmailOptions options;
    std::string error;
    if (!ParseSendmailArgs(args, options, error))
        return Fail(err, kExUsage, Printable(error));
    if (options.Mode != TSendmailMode::Send) {
        TOutboxRun run;
        run.ConfigFile = options.ConfigFile;
        run.Verbose = options.Verbose;
        run.Err = err;
        run.LogFile = options.LogFile;
        return options.Mode == TSendmailMode::Flush ? RunFlush(run) : RunOutboxList(run);
    }
    // Both may go into the From: line made for the message: a line break would add lines.
    if (options.FullName && !FitsOneHeaderLine(*options.FullName))
        return Fail(err, kExUsage, "the full name given with -F holds a line break");
    if (options.Sender && !FitsOneHeaderLine(*options.Sender))
        return Fail(err, kExUsage, "the sender address holds a line break");

    // The envelope sender given with -f: an address, or "<>" / "" for none (a bounce).
    std::string envelopeFrom;
    if (options.Sender && *options.Sender != "<>" && !options.Sender->empty()) {
        TMailbox box;
        if (!ParseMailbox(*options.Sender, box, error))
            return Fail(err, kExUsage,
                        "the sender " + Printable(Clipped(*options.Sender)) + " is no address: " + error);
        envelopeFrom = box.Address;
    }

    TConfig config;
    if (!LoadConfig(options.ConfigFile, config, error)) return Fail(err, kExConfig, Printable(error));
    const TAccount* account = ChooseAccount(config, options.Account, envelopeFrom, error);
    if (account == nullptr) {
        if (error.empty())
            error = config.File.empty()
                        ? "no configuration file: put an account in " + ConfigPlaces() +
                              ", or name one with --config"
                        : "no account to send with: " + config.File + " has no [default]" +
                              (envelopeFrom.empty()
                                   ? std::string()
                                   : ", no account's from matches " + envelopeFrom) +
                              ", and none was chosen with -a";
        return Fail(err, kExConfig, Printable(error));
    }
    const std::string where = account->File + ":" + std::to_string(account->Line) +
                              ": account [" + account->Name + "]";
    const std::string domain = AccountDomain(*account);
    if (!envelopeFrom.empty() && envelopeFrom.find('@') == std::string::npos) {
        if (domain.empty())
            return Fail(err, kExConfig,
                        "the sender " + Printable(Clipped(envelopeFrom)) + " has no domain, and " + where +
                            " has neither a domain nor a from to give it one");
        envelopeFrom += "@" + domain;
    }
    const bool accountFromUsable = account->From && !account->FromIsPattern;
    if (!options.Sender) {
        if (!account->From)
            return Fail(err, kExConfig, where + " has no from, and no sender was given with -f");
        if (account->FromIsPattern)
            return Fail(err, kExConfig,
                        where + " has a pattern as its from: give the sender with -f");
        envelopeFrom = account->From->Address;
    }

    std::string text;
    switch (ReadMessageText(input, !options.DotIsText, text)) {
    case TReadOutcome::Read: break;
    case TReadOutcome::Failed:
        return Fail(err, kExIoErr, std::string("cannot read the message from standard input: ") +
                                       std::strerror(errno));
    case TReadOutcome::HeaderTooLarge:
        return Fail(err, kExDataErr,
                    "the header block of the message is larger than 1 MiB (1,048,576 bytes); "
                    "nothing was sent");
    }
    TSubmittedMessage message = TSubmittedMessage::Read(text, !options.DotIsText);
    std::string().swap(text);
    if (message.NulLine() != 0)
        return Fail(err, kExDataErr, "the message holds a NUL byte on line " +
                                         std::to_string(message.NulLine()));

    std::vector<std::string> recipients;
    std::set<std::string> seen;
    for (const std::string& arg : options.Recipients)
        if (!AddRecipients(arg, recipients, seen, error))
            return Fail(err, kExUsage,
                        "the recipient " + Printable(Clipped(arg)) + " is no address: " + error);
    if (options.RecipientsFromHeaders)
        for (const char* field : {"To", "Cc", "Bcc"})
            for (const std::string& value : message.FieldValues(field))
                if (!AddRecipients(value, recipients, seen, error))
                    return Fail(err, kExDataErr,
                                std::string("the message's ") + field +
                                    ": line is no address list: " + Printable(error));
    if (recipients.empty())
        return Fail(err, kExUsage,
                    options.RecipientsFromHeaders
                        ? "no recipients: the message has no To:, Cc: or Bcc: address and none "
                          "was given as an argument"
                        : "no recipients: name them as arguments, or use -t to take them from "
                          "the message's To:, Cc: and Bcc: lines");

    // Local names go to the addresses the account's aliases file gives them; one that has none
    // is refused rather than handed to a server that would take it for one of its own.
    TSMTPSend smtp(account->Helo.value_or(""));
    std::string hostName;
    const auto isLocalDomain = [&](std::string_view d) {
        if (LowerAscii(d) == "localhost") return true;
        if (hostName.empty()) {
            hostName = smtp.Sock.LocalHostName();
            // The same lookup names us in EHLO: done once.
            if (smtp.HeloName.empty()) smtp.HeloName = hostName;
        }
        return LowerAscii(d) == LowerAscii(hostName);
    };
    std::string firstLocal;
    for (const std::string& r : recipients)
        if (firstLocal.empty()) firstLocal = LocalNameOf(r, isLocalDomain);
    if (!firstLocal.empty()) {
        if (!account->Aliases)
            return Fail(err, kExNoUser,
                        "the recipient " + Printable(Clipped(firstLocal)) + " is a local name, and " +
                            where + " names no aliases file to find its address in");
        const TFileRead read = ReadWholeFile(*account->Aliases, kMaxAliasesBytes);
        if (!read.Read)
            return Fail(err, kExConfig,
                        "cannot read the aliases file " + *account->Aliases + ": " + read.Error);
        TAliasTable aliases;
        if (!ParseAliases(read.Content, *account->Aliases, aliases, error))
            return Fail(err, kExConfig, Printable(error));
        TAliasExpansion expansion = ExpandAliases(recipients, aliases, isLocalDomain);
        if (expansion.Outcome == TAliasOutcome::Loop)
            return Fail(err, kExConfig, Printable(expansion.Error));
        if (expansion.Outcome == TAliasOutcome::Unknown)
            return Fail(err, kExNoUser,
                        "the recipient " + Printable(expansion.Error) +
                            (expansion.Via.empty() ? "" : " (from " + expansion.Via + ")") +
                            " is a local name that the aliases file " + *account->Aliases +
                            " gives no address for, and it has no default");
        recipients = std::move(expansion.Addresses);
    }

    // Bcc recipients get the message; nobody gets to see who they were.
    message.RemoveFields("Bcc");
    // No address without a domain leaves in the header: a bare name gets the account's.
    for (const char* field : {"From", "To", "Cc"}) {
        if (domain.empty()) {
            for (const std::string& value : message.FieldValues(field))
                if (!BareNameEnds(value).empty())
                    return Fail(err, kExConfig,
                                std::string("the message's ") + field +
                                    ": line holds an address without a domain, and " + where +
                                    " has neither a domain nor a from to give it one");
            continue;
        }
        message.InsertIntoFields(field, BareNameEnds, "@" + domain);
    }
    const std::string fromAddress =
        !envelopeFrom.empty() ? envelopeFrom : accountFromUsable ? account->From->Address : "";
    if (!message.HasField("From")) {
        if (fromAddress.empty())
            return Fail(err, kExConfig,
                        "the message has no From: line and neither -f nor the from of " + where +
                            " gives an address for one");
        const std::string name =
            options.FullName ? *options.FullName : account->From ? account->From->DisplayName : "";
        // Folded like every other line made here: a long name goes as encoded words.
        THeaderLine from("From");
        const std::string written =
            name.empty() ? fromAddress : DisplayNamePhrase(name) + " <" + fromAddress + ">";
        AppendMailbox(from, TMailbox{name, fromAddress}, written, false);
        message.AddField(from.Text());
    }
    if (!message.HasField("Date")) message.AddField("Date: " + FormatMailDate(GetLocalTime()));
    if (!message.HasField("Message-ID"))
        message.AddField("Message-ID: " + NewMessageId(DomainOf(fromAddress)));

    // The keys are read and checked before anything is sent; given here, they take the
    // account's place.
    TDkimRequest dkim = account->Dkim;
    OverrideDkimRequest(dkim, options.Dkim);
    std::vector<TDkimSettings> signatures;
    if (dkim.Wanted()) {
        // d= is by default the domain of the From: line, the one receivers align it with.
        std::string fromDomain = DomainOf(fromAddress);
        for (const std::string& value : message.FieldValues("From")) {
            std::vector<TMailbox> boxes;
            std::string ignored;
            if (ParseAddressList(value, boxes, ignored) && !boxes.empty())
                fromDomain = DomainOf(boxes.front().Address);
            break;
        }
        if (!LoadDkimSignatures(dkim, fromDomain, signatures, error))
            return Fail(err, kExConfig, Printable(error));
    }

    if (!ApplyAccount(*account, smtp, error)) return Fail(err, kExConfig, Printable(error));
    if (options.Verbose) smtp.Trace = TerminalTrace(err);

    TEnvelope envelope;
    envelope.From = envelopeFrom;
    envelope.Recipients = recipients;
    envelope.Dsn = DsnRequestOf(*account);
    if (options.DsnNotify) envelope.Dsn.Notify = *options.DsnNotify;
    if (options.DsnReturn) envelope.Dsn.Return = *options.DsnReturn;
    if (options.DsnEnvelopeId) envelope.Dsn.EnvelopeId = *options.DsnEnvelopeId;
    const bool eightBit = message.EightBit();
    const bool eightBitHeader = message.HeaderEightBit();
    bool eightBitAddresses = HasHighByte(envelopeFrom);
    for (const std::string& r : recipients) eightBitAddresses = eightBitAddresses || HasHighByte(r);
    std::string composed = message.Compose();
    message = TSubmittedMessage{};
    // Signed as it goes on the wire: after Bcc is gone and the missing fields are added.
    if (!signatures.empty()) {
        const std::string_view header = HeaderBlockOf(composed);
        for (const TDkimSettings& signature : signatures)
            if (HasDkimSignature(header, signature.Domain, signature.Selector))
                return Fail(err, kExDataErr,
                            "the message already carries a DKIM signature of " +
                                signature.Domain + " with selector " + signature.Selector +
                                "; it is not signed twice");
        TDkimMessageSigner signer(signatures);
        signer.Update(composed);
        const std::string fields = signer.Finish(error);
        if (fields.empty()) return Fail(err, kExSoftware, Printable(error));
        composed.insert(0, fields);
    }
    TTextSource source(std::move(composed));

    // What the outbox keeps when the message cannot go now.
    TOutboxEntry queued;
    queued.Envelope = envelope;
    queued.Envelope.EightBitMime = eightBit;
    queued.Envelope.SmtpUtf8 = eightBitAddresses;
    queued.Utf8Header = eightBitHeader;
    const TQueueMode queueMode = account->Queue.value_or(TQueueMode::OnFailure);
    TOutboxRun run;
    run.ConfigFile = options.ConfigFile;
    run.Verbose = options.Verbose;
    run.Err = err;
    run.LogFile = options.LogFile;
    // A reason that may pass: the message waits in the outbox, and the caller is done.
    const auto keep = [&](const std::string& why, const TSessionFacts& facts) {
        std::string error;
        if (!source.Rewind() || !QueueMessage(*account, queued, source, why, error)) {
            LogMessage(run, account,
                       RecordOf(TMailEvent::Failed, facts, envelope, source.Size(), why, kExTempFail));
            return Fail(err, kExTempFail,
                        why + "; the message could not be kept in the outbox either: " + error);
        }
        LogMessage(run, account,
                   RecordOf(TMailEvent::Queued, facts, envelope, queued.Size, why, kExOk, queued.Id));
        return Fail(err, kExOk, WaitingLine(queued.Id, why));
    };
    const auto failed = [&](const TOutcome& outcome) {
        const TSessionFacts facts = FactsOf(smtp);
        smtp.EndSession();
        if (outcome.ExitCode == kExTempFail && queueMode != TQueueMode::Never)
            return keep(outcome.Line, facts);
        LogMessage(run, account,
                   RecordOf(TMailEvent::Failed, facts, envelope, source.Size(), outcome.Line,
                            outcome.ExitCode));
        return Fail(err, outcome.ExitCode, outcome.Line);
    };

    if (queueMode == TQueueMode::Always) {
        // Kept first, then sent from the outbox with whatever else is due.
        if (!QueueMessage(*account, queued, source, "", error))
            return Fail(err, kExTempFail, "cannot keep the message in the outbox: " + error);
        run.Announce = queued.Id;
        FlushAccount(run, *account);
        return kExOk;
    }

    smtp.StopAtWrongCredentials = true;
    smtp.HelloAfterLogin = false;
    if (!smtp.StartSession()) return failed(SessionFailure(smtp, false));
    const bool loginWanted =
        !smtp.User.empty() || !smtp.Password.empty() || !smtp.OAuth2Token.empty();
    // The session went on without the login it was asked for: nothing is sent then.
    if (loginWanted && !smtp.Authenticated) return failed(SessionFailure(smtp, true));
    if (eightBit) {
        if (smtp.FindCapability("8BITMIME").empty()) {
            smtp.EndSession();
            return Fail(err, kExUnavailable,
                        "the message holds 8-bit bytes and " + Printable(smtp.TargetHost) +
                            " does not accept them (it offers no 8BITMIME); send it as "
                            "MIME with a 7-bit transfer encoding");
        }
        envelope.EightBitMime = true;
    }
    if (eightBitAddresses) {
        if (smtp.FindCapability("SMTPUTF8").empty()) {
            smtp.EndSession();
            return Fail(err, kExNoUser,
                        "an address holds characters outside ASCII and " +
                            Printable(smtp.TargetHost) + " does not accept them (no SMTPUTF8)");
        }
        envelope.SmtpUtf8 = true;
    }
    // Header fields in UTF-8 (RFC 6532) are declared where the server can be told; elsewhere
    // the message goes as it always did, with BODY=8BITMIME alone.
    if (eightBitHeader && !envelope.SmtpUtf8) {
        if (!smtp.FindCapability("SMTPUTF8").empty())
            envelope.SmtpUtf8 = true;
        else if (smtp.Trace)
            smtp.Trace(TTraceKind::Note,
                       "the header holds UTF-8 and the server does not offer SMTPUTF8; sent "
                       "without it");
    }
    // What waits for this account goes first, over the same connection.
    const TSessionFacts facts = FactsOf(smtp);
    if (queueMode != TQueueMode::Never) FlushAccountOver(run, *account, smtp);
    if (smtp.Sock.Handle == INVALID_SOCKET)
        return keep("the connection was lost while the outbox was sent", facts);
    // QUIT follows at once: with PIPELINING it leaves with the message's last bytes.
    if (!smtp.SendTransaction(envelope, source, TSessionAfter::Quit))
        return failed(SessionFailure(smtp, false));
    LogMessage(run, account,
               RecordOf(TMailEvent::Sent, facts, envelope, source.Size(),
                        JoinedReply(smtp.ReplyLines), kExOk));
    smtp.EndSession();
    return kExOk;
}

}  // namespace ravenpost
