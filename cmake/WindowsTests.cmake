# The tests that the Windows build compiles and runs (under wine in the test command). A test
# file runs there only when it is listed here: the others need what Windows or its cross
# build lacks, each for the reason written beside it.
set(RAVENPOST_WINDOWS_TESTS
  address_list_test.cpp
  connect_race_test.cpp       # IPv6, the look-up and the race over ws2_32
  e2e_auth_test.cpp           # the library against the real servers, over ws2_32
  e2e_pipelining_test.cpp
  e2e_tls_test.cpp            # SChannel against the real TLS servers
  header_line_test.cpp
  ini_text_test.cpp
  mail_address_test.cpp
  message_sources_test.cpp
  options_test.cpp
  quoted_printable_test.cpp
  reply_lines_test.cpp
  send_message_test.cpp       # these against scripted peers (tests/support/peer.h)
  smtp_auth_test.cpp
  smtp_out_of_step_test.cpp
  smtp_send_test.cpp
  smtp_session_tls_test.cpp
  smtp_transaction_test.cpp
  socks_e2e_test.cpp
  submitted_message_test.cpp
  text_test.cpp
  trace_test.cpp
  utf8_test.cpp
  windows_platform_test.cpp   # what only the Windows platform files do
)
# Linux only, and why:
#   base64_test, md5_test: compare with OpenSSL, which Debian does not build for mingw.
#   block_socket_test, connect_timeout_test, socket_api_test, socket_ops_test, socks_test:
#     they test the POSIX stand-in of the socket table itself (its error mapping, descriptors,
#     signals, resource limits) with POSIX calls beside it.
#   send_mail_test, mail_date_test: set the zone's rules with setenv("TZ").
#   program_*_test, sendmail_test, stalled_server_test, e2e_smtp_test, e2e_program_tls_test,
#   sendmail_e2e_test, composed_message_test, dsn_test, delivery_notice_test: start a program (ours, or Python to decode a
#     message) with posix_spawn and pipes or a pseudo-terminal (tests/support/child_process.h).
#     The Windows program itself is run end to end from the Linux tests instead
#     (e2e_windows_test).
#   config_test, message_box_test: POSIX permission bits, descriptors redirected with dup2.
#   outbox_test: POSIX permission bits, and a child process (fork) that holds a lock when killed.
#   header_macros_test: checks glibc's byte-order macros.
#   mail_log_test: forks writers of one log file at once, and sets the zone with setenv("TZ").
#   e2e_windows_test: runs the Windows program under wine from Linux.
list(TRANSFORM RAVENPOST_WINDOWS_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/tests/)
