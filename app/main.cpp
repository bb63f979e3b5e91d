// ravenpost [OPTION]... FROM TO SUBJECT HOST[:PORT] TEXT: sends one message and ends.
//
// Exit codes: 0 sent (the only other sign is the beep); 1 refused for good, 75 worth trying
// again later, each with one line on standard error saying what failed; 2 a usage error (the
// usage text when fewer than five arguments are given). An exception that escapes ends with 1.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/account_session.h"
#include "app/config.h"
#include "app/credentials.h"
#include "app/options.h"
#include "app/outbox_run.h"
#include "app/outcome.h"
#include "app/sendmail.h"
#include "app/sysexits.h"
#include "app/trace.h"
#include "message/mail_message.h"
#include "message/prepared_message.h"
#include "message/send_mail.h"
#include "net/block_socket.h"
#include "message/address_list.h"
#include "platform/files.h"
#include "platform/input_file.h"
#include "platform/standard_input.h"
#include "platform/program_start.h"
#include "platform/local_time.h"
#include "platform/message_box.h"
#include "platform/unhandled.h"
#include "ravenpost/version.h"
#include "util/host_port.h"
#include "util/mail_date.h"
#include "util/text.h"

namespace {

using namespace ravenpost;

constexpr char kTitle[] = "Ravenpost " RAVENPOST_VERSION " - sends one message over SMTP";
constexpr char kUsage[] =
    "USAGE: Ravenpost <mail@from> <mail@to> <Subject> <SMTP-Host> <Mail-Data>";
constexpr char kProxyDefaultPort[] = "1080";

void PrintLine(const std::string& line) {
    const std::string text = "ravenpost: " + line + "\n";
    std::fputs(text.c_str(), stderr);
}

int UsageError(const std::string& line) {
    PrintLine(line);
    std::fputs("Try 'ravenpost --help' for more.\n", stderr);
    return kExitUsage;
}

bool HoldsLineBreak(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool IsDecimal(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal digits that name a port, 1 to 65535.
bool IsPortNumber(const std::string& text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end && value >= 1 && value <= 65535;
}

// A proxy written as curl writes it: socks5://[USER@]HOST[:PORT], or socks5h:// when the
// proxy is to resolve the target's name.
struct TProxy {
    std::string Host, Port = kProxyDefaultPort, User;
    bool Resolves = false;
};

std::string ParseProxy(const std::string& url, TProxy& proxy) {
    std::string rest;
    if (url.starts_with("socks5://")) {
        rest = url.substr(9);
    } else if (url.starts_with("socks5h://")) {
        rest = url.substr(10);
        proxy.Resolves = true;
    } else {
        return "--proxy needs socks5://HOST[:PORT] or socks5h://HOST[:PORT]";
    }
    if (rest.ends_with("/")) rest.pop_back();
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
        proxy.User = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (proxy.User.find(':') != std::string::npos)
            return std::string("a password does not belong on the command line: give the "
                               "proxy user alone and set ") +
                   kProxyPasswordVariable;
        if (proxy.User.empty()) return "--proxy has an empty user name before @";
    }
    // An IPv6 proxy is written in brackets, or bare without a port.
    THostAndPort hostPort;
    switch (const THostPortError e = SplitHostAndPort(rest, hostPort)) {
    case THostPortError::None: break;
    case THostPortError::NoHost: return "--proxy names no host";
    case THostPortError::NoPort: return "--proxy needs a port number after the colon";
    case THostPortError::PortRange: return "--proxy port " + hostPort.Port + " is out of range";
    default: return "--proxy " + HostPortErrorText(e, rest);
    }
    proxy.Host = hostPort.Host;
    if (!hostPort.Port.empty()) {
        if (!IsDecimal(hostPort.Port)) return "--proxy needs a port number after the colon";
        proxy.Port = hostPort.Port;
    }
    return {};
}

// What the proxy said, when it said no: a refused login or method, or the reply code of a
// request it could not carry out (RFC 1928 section 6).
void DescribeProxyFailure(const TSMTPSend& smtp, TFailure& failure) {
    const TTCPBlockSocket& sock = smtp.Sock;
    if (sock.LastErrorCode != WSANO_RECOVERY) return;
    if (!sock.ViaProxy) {
        failure.Reason = sock.ProxyUser.empty()
                             ? "the proxy wants a login (give --proxy socks5://USER@HOST)"
                             : "the proxy refused the user name or password";
        return;
    }
    static const char* const kReplies[] = {
        "succeeded", "general failure", "connection not allowed by its rules",
        "network unreachable", "host unreachable", "connection refused", "TTL expired",
        "command not supported", "address type not supported"};
    const std::int32_t code = sock.ProxyReplyCode;
    failure.Reason = code == 0 ? std::string("the proxy gave no reply that could be read")
                     : code < 9 ? "the proxy answered: " + std::string(kReplies[code])
                                : "the proxy answered with reply " + std::to_string(code);
    // The server behind it may be back later; a refusal of the proxy's own is for good.
    failure.ProxyTransient = code >= 3 && code <= 6;
}

// The entries of an address list as written, split at the commas between them (not those
// inside quotes, angle brackets or comments), blanks around each taken off.
std::vector<std::string> SplitAddressList(const std::string& list) {
    std::vector<std::string> entries;
    std::string current;
    bool quoted = false;
    int angle = 0, comment = 0;
    auto finish = [&] {
        const std::size_t first = current.find_first_not_of(" \t");
        if (first != std::string::npos)
            entries.push_back(current.substr(first, current.find_last_not_of(" \t") - first + 1));
        current.clear();
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (quoted && c == '\\' && i + 1 < list.size()) {
            current += c;
            current += list[++i];
            continue;
        }
        if (c == ',' && !quoted && angle == 0 && comment == 0) {
            finish();
            continue;
        }
        if (c == '"' && comment == 0) quoted = !quoted;
        if (!quoted) {
            if (c == '<') ++angle;
            if (c == '>' && angle > 0) --angle;
            if (c == '(') ++comment;
            if (c == ')' && comment > 0) --comment;
        }
        current += c;
    }
    finish();
    return entries;
}

// Adds the entries of an address list; false with why not when one is no address.
bool AddAddresses(const std::string& list, const char* what, std::vector<std::string>& out,
                  std::string& error) {
    for (std::string& entry : SplitAddressList(list)) {
        TMailbox mailbox;
        if (!ParseMailbox(entry, mailbox, error)) {
            error = std::string(what) + ": " + Quoted(entry) + " is no address (" + error + ")";
            return false;
        }
        out.push_back(std::move(entry));
    }
    return true;
}

int Run(int argc, char** argv) {
    TParseResult parsed = ParseCommandLine(argc, argv);
    // With --config or --account, an account's settings are the defaults the command line
    // overrides: read it, then read the command line again on top of them.
    TConfig config;
    const TAccount* account = nullptr;
    if (parsed.Outcome == TParseOutcome::Run &&
        (!parsed.Options.ConfigFile.empty() || !parsed.Options.Account.empty())) {
        std::string error;
        if (!LoadConfig(parsed.Options.ConfigFile, config, error)) {
            PrintLine(Printable(error));
            return kExConfig;
        }
        account = ChooseAccount(config, parsed.Options.Account, "", error);
        if (account == nullptr) {
            PrintLine(Printable(error.empty() ? config.File + " has no [default] account: name "
                                                              "one with --account"
                                              : error));
            return kExConfig;
        }
        TOptions start;
        AccountToOptions(*account, start);
        parsed = ParseCommandLine(argc, argv, start);
    }
    switch (parsed.Outcome) {
    case TParseOutcome::Help:
        std::fputs(HelpText().c_str(), stdout);
        return kExitSent;
    case TParseOutcome::Version:
        std::fputs("ravenpost " RAVENPOST_VERSION "\n", stdout);
        return kExitSent;
    case TParseOutcome::TooFew:
        MessageBoxExA(nullptr, kUsage, kTitle, MB_OK | MB_ICONEXCLAMATION, 0);
        return kExitUsage;
    case TParseOutcome::UsageError:
        return UsageError(parsed.Error);
    case TParseOutcome::Outbox: {
        TOutboxRun run;
        run.ConfigFile = parsed.Options.ConfigFile;
        run.Verbose = parsed.Options.Verbose;
        run.LogFile = parsed.Options.LogFile;
        switch (parsed.Options.Outbox) {
        case TOutboxCommand::Flush: return RunFlush(run);
        case TOutboxCommand::List: return RunOutboxList(run);
        case TOutboxCommand::Remove: return RunOutboxRemove(run, parsed.Options.OutboxId);
        case TOutboxCommand::Retry: return RunOutboxRetry(run, parsed.Options.OutboxId);
        case TOutboxCommand::None: break;
        }
        return kExitUsage;
    }
    case TParseOutcome::Run:
        break;
    }
    TOptions& o = parsed.Options;
    const TQueueMode queueMode = o.Queue.value_or(TQueueMode::Never);
    // The outbox sends later with an account's settings, which a command line alone lacks.
    if (queueMode != TQueueMode::Never && account == nullptr)
        return UsageError("--queue needs an account to send the message with later: name one "
                          "with --account or --config");

    // A line break in a header value would add header lines (in an address, SMTP commands):
    // nothing is sent and no connection is made.
    auto refuse = [](const char* line) {
        PrintLine(line);
        return kExitRefused;
    };
    if (HoldsLineBreak(o.From)) return refuse("the sender address holds a line break");
    if (HoldsLineBreak(o.To)) return refuse("the recipient address holds a line break");
    for (const auto* list : {&o.Cc, &o.Bcc})
        for (const std::string& a : *list)
            if (HoldsLineBreak(a)) return refuse("the recipient address holds a line break");
    if (HoldsLineBreak(o.Subject)) return refuse("the subject holds a line break");

    TMailMessage message;
    message.From = o.From;
    message.Subject = o.Subject;
    std::string error;
    if (!AddAddresses(o.To, "TO", message.To, error)) return UsageError(error);
    for (const std::string& cc : o.Cc)
        if (!AddAddresses(cc, "--cc", message.Cc, error)) return UsageError(error);
    for (const std::string& bcc : o.Bcc)
        if (!AddAddresses(bcc, "--bcc", message.Bcc, error)) return UsageError(error);
    if (message.To.empty() && message.Cc.empty() && message.Bcc.empty())
        return UsageError("TO names no recipient");

    // Where to connect.
    if (o.Host.empty()) return UsageError("HOST is empty");
    THostPort target{o.Host, o.Tls == TTlsChoice::Implicit ? "smtps" : "smtp"};
    if (account != nullptr && account->Port) target.Port = *account->Port;
    {
        THostAndPort given;
        switch (const THostPortError e = SplitHostAndPort(o.Host, given)) {
        case THostPortError::None: break;
        case THostPortError::NoHost:
        case THostPortError::NoPort:
            return UsageError(Quoted(o.Host) + " is no HOST or HOST:PORT");
        case THostPortError::PortRange:
            return UsageError("bad port " + Quoted(given.Port) +
                              ": give a number from 1 to 65535 or a service name");
        default: return UsageError(HostPortErrorText(e, o.Host));
        }
        target.Host = given.Host;
        if (!given.Port.empty()) target.Port = given.Port;
    }
    // An address of the family left out could never be connected to.
    if (o.IpChoice == TIpChoice::V4 && IsIpv6Literal(target.Host))
        return UsageError("HOST " + target.Host + " is an IPv6 address, but -4 allows IPv4 only");
    if (o.IpChoice == TIpChoice::V6 && IsIpv4Literal(target.Host))
        return UsageError("HOST " + target.Host + " is an IPv4 address, but -6 allows IPv6 only");

    TProxy proxy;
    if (!o.Proxy.empty())
        if (error = ParseProxy(o.Proxy, proxy); !error.empty()) return UsageError(error);

    // Credentials decide the TLS mode when no option did.
    const bool login = !o.User.empty();
    if (login && o.Tls == TTlsChoice::None && !o.AllowPlainAuth)
        return UsageError("--no-tls would send the password in the clear: add "
                          "--allow-plain-auth to allow that");
    if (account != nullptr && login && o.PasswordFile.empty() && o.OAuth2TokenFile.empty() &&
        (account->PasswordCommand || account->Password)) {
        if (!AccountPassword(*account, o.TimeoutMs > 0 ? o.TimeoutMs : kPasswordCommandDeadlineMs,
                             o.AccountPassword, error)) {
            PrintLine(Printable(error));
            return kExConfig;
        }
    }
    TSecrets secrets;
    error = GatherSecrets(o, proxy.User, secrets, PrintLine);
    if (!error.empty()) return UsageError(error);

    // A regular file is read as the message is sent, never held whole. Any other text is
    // read before connecting (a server does not wait for a slow pipe) and held once.
    TInputFile bodyFile;
    if (!o.BodyFile.empty() && bodyFile.Open(o.BodyFile)) {
        message.TextFile = o.BodyFile;
    } else if (!o.BodyFile.empty()) {
        TFileRead file = ReadWholeFile(o.BodyFile, std::numeric_limits<std::int64_t>::max());
        if (!file.Read) return UsageError("cannot read --body-file " + o.BodyFile + ": " + file.Error);
        message.Text = std::move(file.Content);
    } else if (o.Text == "-") {
        if (error = ReadStandardInput(message.Text); !error.empty())
            return UsageError("cannot read the text from standard input: " + error);
    } else {
        message.Text = std::move(o.Text);
    }
    // Everything the message needs is checked before connecting: the addresses, the header
    // lines given, the files to attach.
    message.ExtraHeaders = o.Headers;
    message.Attachments = o.Attachments;
    message.Dsn = o.Dsn;
    if (error = CheckMessage(message); !error.empty()) return UsageError(Printable(error));
    // DKIM keys are read and checked before connecting, like every other file.
    if (o.Dkim.Wanted()) {
        TMailbox sender;
        std::string ignored;
        ParseMailbox(o.From, sender, ignored);  // CheckMessage has passed it
        const std::size_t at = sender.Address.rfind('@');
        const std::string domain = at == std::string::npos ? "" : sender.Address.substr(at + 1);
        if (!LoadDkimSignatures(o.Dkim, domain, message.Signatures, error)) {
            PrintLine(Printable(error));
            return kExConfig;
        }
    }

    // Without --helo the name is looked up while the greeting is on its way.
    TSMTPSend smtp(o.HeloName);
    // A number is checked here; only a name needs the service table (a file read), TCP's,
    // which the socket would select only once opened.
    smtp.Sock.Protocol = IPPROTO_TCP;
    const bool portOk = IsDecimal(target.Port) ? IsPortNumber(target.Port)
                                               : smtp.Sock.ResolveService(target.Port) != 0;
    if (!portOk)
        return UsageError("bad port " + Quoted(target.Port) + ": give a number from 1 to 65535 or "
                          "a service name");
    smtp.TargetHost = target.Host;
    smtp.TargetPort = target.Port;
    if (o.TimeoutMs > 0) smtp.Timeout = o.TimeoutMs;
    smtp.ConnectTimeout = o.ConnectTimeoutMs;
    ApplyReach(o.IpChoice, o.SourceAddress, smtp);
    smtp.Sock.ProxyTimeout = o.ConnectTimeoutMs;
    if (!proxy.Host.empty()) {
        smtp.Sock.ProxyHost = proxy.Host;
        smtp.Sock.ProxyPort = proxy.Port;
        smtp.Sock.ProxyUser = proxy.User;
        smtp.Sock.ProxyPassword = secrets.ProxyPassword;
        smtp.Sock.ProxyResolves = proxy.Resolves;
    }
    switch (o.Tls) {
    case TTlsChoice::Implicit: smtp.TlsMode = TTlsMode::Implicit; break;
    case TTlsChoice::StartTls: smtp.TlsMode = TTlsMode::StartTlsRequired; break;
    case TTlsChoice::None: smtp.TlsMode = TTlsMode::None; break;
    case TTlsChoice::Default:
        smtp.TlsMode = !login          ? TTlsMode::None
                       : o.AllowPlainAuth ? TTlsMode::StartTlsIfOffered
                                          : TTlsMode::StartTlsRequired;
        break;
    }
    smtp.AllowPlainAuth = o.AllowPlainAuth;
    smtp.UsePipelining = !o.NoPipelining;
    smtp.UseChunking = !o.NoChunking;
    smtp.Tls.CAFile = o.CAFile;
    smtp.Tls.CAPath = o.CAPath;
    smtp.Tls.CertFile = o.CertFile;
    smtp.Tls.KeyFile = o.KeyFile;
    smtp.Tls.Verify = !o.Insecure;
    if (login) {
        smtp.User = o.User;
        smtp.Password = secrets.Password;
        smtp.OAuth2Token = secrets.OAuth2Token;
        smtp.AuthMechanism = o.AuthMechanism;
        smtp.StopAtWrongCredentials = true;
        smtp.HelloAfterLogin = false;
    }
    if (o.Verbose) {
        smtp.Trace = TerminalTrace(stderr);
        TraceLine(stderr, TTraceKind::Note,
                  "connecting to " + JoinHostPort(target.Host, target.Port) +
                      (proxy.Host.empty() ? ""
                                          : " through " + JoinHostPort(proxy.Host, proxy.Port)));
    }

    // The envelope as the log names it.
    TEnvelope envelope;
    {
        TMailbox box;
        std::string ignored;
        if (ParseMailbox(o.From, box, ignored)) envelope.From = box.Address;
        for (const auto* list : {&message.To, &message.Cc, &message.Bcc})
            for (const std::string& entry : *list)
                if (ParseMailbox(entry, box, ignored)) envelope.Recipients.push_back(box.Address);
    }
    // What the outbox keeps when the message cannot go now: composed for any server.
    TOutboxRun run;
    run.ConfigFile = o.ConfigFile;
    run.Verbose = o.Verbose;
    run.LogFile = o.LogFile;
    std::optional<TMailMessage> forLater;
    if (queueMode != TQueueMode::Never) forLater = message;
    const auto keep = [&](const std::string& why) {
        TComposeSettings settings;
        settings.HelloName = smtp.HeloName.empty() ? smtp.Sock.LocalHostName() : smtp.HeloName;
        TPreparedMessage prepared;
        TOutboxEntry entry;
        std::string error;
        if (PrepareMessage(std::move(*forLater), settings, prepared, error)) {
            entry.Envelope = prepared.Envelope;
            if (QueueMessage(*account, entry, prepared.Source(), why, error)) {
                PrintLine(why.empty() ? "the message waits in the outbox as " + entry.Id
                                      : WaitingLine(entry.Id, why));
                return entry.Id;
            }
        }
        PrintLine((why.empty() ? "" : why + "; ") + "the message could not be kept in the outbox: " +
                  Printable(error));
        return std::string();
    };
    if (queueMode == TQueueMode::Always) {
        const std::string id = keep("");
        if (id.empty()) return kExitTryAgain;
        run.Announce = id;
        FlushAccount(run, *account);
        return kExitSent;
    }

    TFailure failure;
    bool sent = false;
    const bool started = smtp.StartSession();
    if (!started) {
        failure = FailureOf(smtp);
        if (failure.Step == "connect" && !proxy.Host.empty()) DescribeProxyFailure(smtp, failure);
        // STARTTLS required and not offered: the session ended before any login.
        failure.StartTlsMissing =
            failure.Step == "tls" && failure.SocketError == 0 && failure.ReplyCode < 400 &&
            (smtp.TlsMode == TTlsMode::StartTlsRequired) && smtp.FindCapability("STARTTLS").empty();
    } else if (login && !smtp.Authenticated) {
        // The session went on without the login it was asked for: nothing is sent then.
        failure = FailureOf(smtp);
        failure.Step = "login";
        failure.AuthMissing = smtp.FindCapability("AUTH").empty();
    } else {
        if (smtp.Trace) {
            // The message itself is not traced; a note says where it goes.
            smtp.Trace = [trace = smtp.Trace](TTraceKind kind, const std::string& line) {
                trace(kind, line);
                if (kind == TTraceKind::Received && line.starts_with("354"))
                    trace(TTraceKind::Note, "(the message follows, not shown)");
            };
        }
        // QUIT follows at once: with PIPELINING it leaves with the message.
        sent = SendMessage(smtp, std::move(message), nullptr, TSessionAfter::Quit);
        if (!sent) failure = FailureOf(smtp);
    }
    failure.WantsTls = o.Tls == TTlsChoice::Default && !login;
    failure.LoggingIn = login;
    const TSessionFacts facts = FactsOf(smtp);
    // The answer to the message, before QUIT's reply takes its place.
    const std::string answer = JoinedReply(smtp.ReplyLines);
    // Also after a failed start: a server reads a connection dropped without QUIT as a broken
    // or hostile client. A connection that can carry no QUIT is closed already.
    smtp.EndSession();

    if (sent) {
        LogMessage(run, account,
                   RecordOf(TMailEvent::Sent, facts, envelope, -1, answer, kExitSent));
        MessageBeep(0);
        return kExitSent;
    }
    TTarget where{o.Host, proxy.Host.empty() ? "" : JoinHostPort(proxy.Host, proxy.Port)};
    const TOutcome outcome = Describe(failure, where);
    if (outcome.ExitCode == kExitTryAgain && forLater) {
        const std::string id = keep(outcome.Line);
        LogMessage(run, account,
                   RecordOf(id.empty() ? TMailEvent::Failed : TMailEvent::Queued, facts, envelope,
                            -1, outcome.Line, id.empty() ? kExitTryAgain : kExitSent, id));
        return id.empty() ? kExitTryAgain : kExitSent;
    }
    LogMessage(run, account,
               RecordOf(TMailEvent::Failed, facts, envelope, -1, outcome.Line, outcome.ExitCode));
    PrintLine(outcome.Line);
    return outcome.ExitCode;
}

}  // namespace

int main(int argc, char** argv) {
    PrepareProgramStart(argc, argv);
    try {
        // Started as "sendmail" (a link) or with --sendmail first: the sendmail interface.
        if (StartedAsSendmail(argc > 0 ? argv[0] : nullptr))
            return RunSendmail({argv + 1, argv + argc}, stdin, stderr);
        // Started as "mailq": the outbox's list, as sendmail -bp gives it.
        if (StartedAs(argc > 0 ? argv[0] : nullptr, "mailq")) {
            std::vector<std::string> args{"-bp"};
            args.insert(args.end(), argv + 1, argv + argc);
            return RunSendmail(args, stdin, stderr);
        }
        if (argc > 1 && std::string(argv[1]) == "--sendmail")
            return RunSendmail({argv + 2, argv + argc}, stdin, stderr);
        return Run(argc, argv);
    } catch (const std::exception& error) {
        return ReportUnhandledException(error);
    } catch (...) {
        return ReportUnknownException();
    }
}
