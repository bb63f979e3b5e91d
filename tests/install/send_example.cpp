/*
 * Sends one short text message through an SMTP server and returns 0 if it was sent, else 1.
 */
#include <ravenpost/ravenpost.h>
#include <iostream>

int main(int argc, char** argv) {
    ravenpost::TSMTPSend smtp;  // the server: HOST PORT as arguments, else localhost 25
    smtp.TargetHost = argc > 2 ? argv[1] : "localhost";
    smtp.TargetPort = argc > 2 ? argv[2] : "25";
    ravenpost::TMailMessage message;
    message.From = "Ann Example <ann@example.org>";
    message.To = {"bob@example.org"};
    message.Subject = "Hello";
    message.Text = "Hello from Ravenpost.\nSee you at eight.\n";
    // The message goes out only once the session has started; EndSession then runs either way.
    const bool sent = smtp.StartSession() && ravenpost::SendMessage(smtp, message);
    smtp.EndSession();
    if (!sent)
        std::cerr << "not sent (" << smtp.FailedStep << "): " << smtp.ReplyText << smtp.FailedReason << "\n";
    return sent ? 0 : 1;
}
