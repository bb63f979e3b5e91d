#!/usr/bin/env bash
# Starts or stops the real peers that the end-to-end tests talk to, all on loopback:
#   scripts/servers.sh start DIR   starts them and writes DIR/env (variables for the tests)
#   scripts/servers.sh stop DIR    stops what start left running
# SMTP: Debian's aiosmtpd under the system python3 (one open server, one that requires a login,
# and one with TLS that requires a login: STARTTLS and implicit TLS with a trusted certificate,
# and STARTTLS with a certificate of an unknown authority, of another host and an expired one,
# and implicit TLS that admits only clients with a certificate of the authority; certificates
# made afresh at each start by a throwaway authority, DIR/tls/ca.pem, which also signs the
# client's DIR/tls/client.pem). An old TLS server (TLS 1.1 at most): openssl s_server.
# postfix's smtp-sink, which offers PIPELINING and stores each message it takes.
# A Postfix of its own (DIR/postfix: configuration, queue, data and its log file) as a provider's
# submission service: STARTTLS with the trusted certificate, a login (PLAIN, LOGIN or CRAM-MD5,
# from a Cyrus sasldb) only under TLS, a size limit, no pipelining where it is not allowed and no
# bare LF; it relays what it takes to the smtp-sink above. Postfix's master runs only as root:
# for anybody else DIR/env says why it is left out, and its tests skip.
# SOCKS5: microsocks without and with a user name and password, and dante-server.
# IPv6: where the machine has a loopback ::1, the aiosmtpd servers listen there too on the same
# ports, the certificates name IP ::1 as well, and another microsocks listens on ::1; without
# one, DIR/env says why (RAVENPOST_IPV6_SKIP) and the IPv6 tests skip.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmd="$1"
dir="$(mkdir -p "$2" && cd "$2" && pwd)"
py=/usr/bin/python3 # Debian's own interpreter: that is where python3-aiosmtpd lives

stop() {
  if [[ -f "$dir/pids" ]]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$dir/pids"
    rm -f "$dir/pids"
  fi
  stop_postfix
}

# Postfix's master passes SIGTERM on to its processes. Its lock and its queue must be free
# before a new instance takes the same folders, so this waits for it to go (a zombie left for
# a parent that does not reap counts as gone), for at most 10 s.
stop_postfix() {
  [[ -f "$dir/postfix-master.pid" ]] || return 0
  local pid state
  pid=$(<"$dir/postfix-master.pid")
  rm -f "$dir/postfix-master.pid"
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 200); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 0
    [[ -z $state || $state == Z ]] && return 0
    sleep 0.05
  done
  echo "servers: Postfix's master ($pid) did not stop within 10 s" >&2
}

# A port free on 127.0.0.1, and with IPv6 on ::1 as well: the servers that listen on both
# take the same number on each.
free_port() {
  "$py" - "$ipv6" <<'PY'
import socket, sys
both = sys.argv[1] == "1"
for _ in range(100):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        if not both:
            break
        try:
            with socket.socket(socket.AF_INET6) as s6:
                s6.bind(("::1", port))
            break
        except OSError:
            continue
else:
    sys.exit("no port free on both 127.0.0.1 and ::1")
print(port)
PY
}

free_port6() {
  "$py" -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0)); print(s.getsockname()[1])'
}

# Why IPv6 cannot be tested here (empty when it can): a loopback ::1 to listen on is needed.
ipv6_missing() {
  if ! "$py" -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
    echo "no IPv6 loopback (::1 cannot be bound)"
  fi
}

# Waits until something accepts connections on 127.0.0.1:$1 (or on the address $4), for at
# most 20 s; $3 is the server's log when it is not DIR/NAME.log.
wait_port() {
  local port="$1" name="$2" log="${3:-$dir/$2.log}" address="${4:-127.0.0.1}"
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "servers: $name did not start on $address port $port; its log:" >&2
  cat "$log" >&2 || true
  return 1
}

# The throwaway authority and the server certificates. RSA keys, not P-256: wine's crypt32
# rejects an ECDSA signature whose r or s is shorter than the curve's size (about one
# certificate in a hundred), which failed the Windows tests at random.
make_certificates() {
  local tls="$dir/tls"
  rm -rf "$tls" && mkdir -p "$tls/db" && cd "$tls"
  local key=(-newkey rsa:2048 -nodes)
  local here="DNS:localhost,IP:127.0.0.1,IP:::1"
  openssl req -x509 "${key[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Ravenpost Test CA"
  for name in trusted wrong-name expired client; do
    openssl req -new "${key[@]}" -keyout "$name.key" -out "$name.csr" -subj "/CN=$name"
  done
  # A self-signed certificate for the right host: only its authority is unknown.
  openssl req -x509 "${key[@]}" -keyout unknown.key -out unknown.pem -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=$here"
  : >db/index.txt
  echo 1000 >db/serial
  cat >ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = db/index.txt
serial = db/serial
new_certs_dir = db
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
unique_subject = no
default_days = 2
[any]
commonName = supplied
[here]
subjectAltName = $here
[elsewhere]
subjectAltName = DNS:mail.example.org
CNF
  # openssl ca takes explicit dates, so an expired certificate needs no clock tricks.
  local sign=(openssl ca -batch -notext -config ca.cnf)
  "${sign[@]}" -extensions here -in trusted.csr -out trusted.pem
  "${sign[@]}" -extensions elsewhere -in wrong-name.csr -out wrong-name.pem
  "${sign[@]}" -extensions here -startdate 20200101000000Z -enddate 20200102000000Z \
    -in expired.csr -out expired.pem
  # A client's certificate, for a server that admits clients by certificate.
  "${sign[@]}" -in client.csr -out client.pem
  # The authority in a folder, by the hash of its subject.
  mkdir -p authorities && cp ca.pem authorities/ && openssl rehash authorities
  cd - >/dev/null
}

launch() {
  local name="$1"; shift
  "$@" >"$dir/$name.log" 2>&1 &
  echo $! >>"$dir/pids"
}

# Postfix as a provider's submission service, relaying to the smtp-sink on port $1 with the
# certificates in $2. Sets postfix_port and postfix_home (its folder), or postfix_skip (why it
# is left out). Started without postfix(1): its checks of the installation take ten seconds.
start_postfix() {
  local sink_port="$1" tls="$2" pf="$dir/postfix"
  postfix_port="" postfix_home="" postfix_skip=""
  if [[ $(id -u) -ne 0 ]]; then
    postfix_skip="Postfix's master process runs only as root; start the servers as root to test"
    postfix_skip+=" against it"
    return 0
  fi
  if [[ -L $pf ]]; then rm -rf "$(readlink "$pf")"; fi
  rm -rf "$pf"
  # Its unprivileged processes (postfix) open the password database by its full path: when
  # that user cannot reach DIR (a clone under /root), the instance lives in a folder in /tmp.
  if runuser -u postfix -- test -x "$dir"; then
    mkdir "$pf"
  else
    ln -s "$(mktemp -d /tmp/ravenpost-postfix.XXXXXX)" "$pf"
  fi
  pf="$(cd "$pf" && pwd -P)"
  chmod 755 "$pf"
  mkdir -p "$pf/conf/sasl"
  install -d -m 755 "$pf/queue" "$pf/queue/pid"
  local private=(active bounce corrupt defer deferred flush hold incoming private saved trace)
  install -d -o postfix -g root -m 700 "$pf/data" "${private[@]/#/$pf/queue/}"
  install -d -o postfix -g postdrop -m 730 "$pf/queue/maildrop"
  install -d -o postfix -g postdrop -m 710 "$pf/queue/public"

  # The account: the same user and password as the other servers, in the realm of main.cf.
  # Debian's smtpd reads CONFIG/sasl/smtpd.conf whatever cyrus_sasl_config_path says.
  printf '%s' "$smtp_password" |
    saslpasswd2 -p -c -f "$pf/conf/sasl/sasldb2" -u ravenpost.test "$smtp_user"
  chown root:postfix "$pf/conf/sasl/sasldb2"
  chmod 640 "$pf/conf/sasl/sasldb2"
  cat >"$pf/conf/sasl/smtpd.conf" <<CONF
pwcheck_method: auxprop
auxprop_plugin: sasldb
sasldb_path: $pf/conf/sasl/sasldb2
mech_list: PLAIN LOGIN CRAM-MD5
CONF

  postfix_port=$(free_port)
  postfix_size_limit=200000
  # Nothing is delivered here and no client is trusted by its address (mynetworks is empty:
  # loopback would otherwise be excused from the line-end rule and may relay without a
  # login). Headers are left as the client wrote them, so that a missing Date or Message-ID
  # shows. A bare LF is refused with a logged error rather than mended quietly.
  cat >"$pf/conf/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
maillog_file_prefixes = $pf
maillog_file = $pf/postfix.log
syslog_name = postfix-ravenpost
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = mail.ravenpost.test
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
relay_domains =
mynetworks =
relayhost = [127.0.0.1]:$sink_port
local_header_rewrite_clients =
biff = no
smtpd_helo_required = yes
disable_vrfy_command = yes
smtpd_client_port_logging = yes
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_tls_security_level = may
smtpd_tls_auth_only = yes
smtpd_tls_cert_file = $tls/trusted.pem
smtpd_tls_key_file = $tls/trusted.key
smtpd_tls_loglevel = 1
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
cyrus_sasl_config_path = $pf/conf/sasl
smtpd_sasl_local_domain = ravenpost.test
smtpd_sasl_authenticated_header = yes
message_size_limit = $postfix_size_limit
smtpd_forbid_unauth_pipelining = yes
smtpd_forbid_bare_newline = reject
smtpd_forbid_bare_newline_exclusions =
CONF
  cat >"$pf/conf/master.cf" <<CONF
127.0.0.1:$postfix_port inet n - n - - smtpd
cleanup   unix  n - n -     0 cleanup
qmgr      unix  n - n 300   1 qmgr
tlsmgr    unix  - - n 1000? 1 tlsmgr
rewrite   unix  - - n -     - trivial-rewrite
bounce    unix  - - n -     0 bounce
defer     unix  - - n -     0 bounce
trace     unix  - - n -     0 bounce
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -     - proxymap
smtp      unix  - - n -     - smtp
relay     unix  - - n -     - smtp
error     unix  - - n -     - error
retry     unix  - - n -     - error
discard   unix  - - n -     - discard
anvil     unix  - - n -     1 anvil
scache    unix  - - n -     1 scache
postlog   unix-dgram n - n - 1 postlogd
CONF
  # Postfix reads a configuration file younger than about two seconds only after waiting for
  # it to age (300 ms at a time); these are written whole, so they are dated back instead.
  touch -d '-1 minute' "$pf/conf/main.cf" "$pf/conf/master.cf"
  # Readable by the tests whoever runs them (postlogd would make it private).
  : >"$pf/postfix.log"
  chmod 644 "$pf/postfix.log"
  # -w: returns once the master runs (or has failed, which its log tells).
  if ! "$(postconf -c "$pf/conf" -h daemon_directory)/master" -c "$pf/conf" -w; then
    echo "servers: Postfix did not start; its log:" >&2
    cat "$pf/postfix.log" >&2
    return 1
  fi
  tr -d ' ' <"$pf/queue/pid/master.pid" >"$dir/postfix-master.pid"
  postfix_home="$pf"
}

case "$cmd" in
stop) stop ;;
start)
  stop
  : >"$dir/env"
  smtp_user="ravenpost-test"
  smtp_password="sesame-$RANDOM$RANDOM"
  socks_user="proxy-user"
  socks_password="proxy-$RANDOM$RANDOM"
  ipv6_skip="$(ipv6_missing)"
  ipv6=0 smtpd_hosts=()
  if [[ -z $ipv6_skip ]]; then
    ipv6=1 smtpd_hosts=(--host 127.0.0.1 --host ::1)
  fi

  smtp_port=$(free_port)
  mkdir -p "$dir/spool" "$dir/spool-auth"
  launch smtpd "$py" "$root/tests/e2e/smtpd.py" "${smtpd_hosts[@]}" --port "$smtp_port" \
    --spool "$dir/spool"
  smtp_auth_port=$(free_port)
  (umask 077 && printf '%s' "$smtp_password" >"$dir/smtp-password")
  launch smtpd-auth "$py" "$root/tests/e2e/smtpd.py" "${smtpd_hosts[@]}" --port "$smtp_auth_port" \
    --spool "$dir/spool-auth" --auth-user "$smtp_user" --auth-password-file "$dir/smtp-password"

  sink_port=$(free_port)
  mkdir -p "$dir/sink-spool"
  rm -f "$dir/sink-spool"/*
  sink_user=()
  # smtp-sink refuses to run as root unless told whose rights to take after binding; it keeps
  # the caller's, so that it can write its spool wherever the build tree is.
  if [[ $(id -u) -eq 0 ]]; then
    sink_user=(-u root)
  fi
  launch smtp-sink /usr/sbin/smtp-sink "${sink_user[@]}" -d "$dir/sink-spool/%M." \
    "127.0.0.1:$sink_port" 100

  make_certificates >"$dir/certificates.log" 2>&1 || {
    echo "servers: making the test certificates failed; its log:" >&2
    cat "$dir/certificates.log" >&2
    exit 1
  }
  tls="$dir/tls"
  start_postfix "$sink_port" "$tls"
  starttls_port=$(free_port)
  smtps_port=$(free_port)
  unknown_port=$(free_port)
  wrong_name_port=$(free_port)
  expired_port=$(free_port)
  client_cert_port=$(free_port)
  old_tls_port=$(free_port)
  mkdir -p "$dir/spool-tls"
  launch smtpd-tls "$py" "$root/tests/e2e/smtpd.py" "${smtpd_hosts[@]}" --spool "$dir/spool-tls" \
    --auth-user "$smtp_user" --auth-password-file "$dir/smtp-password" \
    --starttls "$starttls_port:$tls/trusted.pem:$tls/trusted.key" \
    --implicit "$smtps_port:$tls/trusted.pem:$tls/trusted.key" \
    --starttls "$unknown_port:$tls/unknown.pem:$tls/unknown.key" \
    --starttls "$wrong_name_port:$tls/wrong-name.pem:$tls/wrong-name.key" \
    --starttls "$expired_port:$tls/expired.pem:$tls/expired.key" \
    --implicit "$client_cert_port:$tls/trusted.pem:$tls/trusted.key:clients=$tls/ca.pem"
  # An old server: TLS 1.0 and 1.1 only (the system's OpenSSL allows them only at the lowest
  # security level). openssl's own server, which answers a newer client with an alert.
  launch old-tls openssl s_server -quiet -accept "127.0.0.1:$old_tls_port" \
    -cert "$tls/trusted.pem" -key "$tls/trusted.key" -tls1_1 -cipher "DEFAULT:@SECLEVEL=0" \
    </dev/null

  socks_port=$(free_port)
  launch microsocks microsocks -i 127.0.0.1 -p "$socks_port"
  socks6_port=""
  if [[ $ipv6 == 1 ]]; then
    socks6_port=$(free_port6)
    launch microsocks6 microsocks -i ::1 -p "$socks6_port"
  fi
  socks_auth_port=$(free_port)
  launch microsocks-auth microsocks -i 127.0.0.1 -p "$socks_auth_port" -u "$socks_user" -P "$socks_password"

  dante_port=$(free_port)
  # dante switches users only when started as root; started as anybody else it refuses a
  # config that names users, so it then runs as the caller throughout.
  dante_users=""
  if [[ $(id -u) -eq 0 ]]; then
    dante_users=$'user.privileged: root\nuser.unprivileged: nobody'
  fi
  cat >"$dir/danted.conf" <<CONF
logoutput: $dir/danted.log
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
$dante_users
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }
CONF
  launch danted-run /usr/sbin/danted -f "$dir/danted.conf" -p "$dir/danted.pid" -N 1

  wait_port "$smtp_port" smtpd
  wait_port "$smtp_auth_port" smtpd-auth
  if [[ $ipv6 == 1 ]]; then
    # smtpd.py listens on ::1 after 127.0.0.1, in one start: the last port waited for above
    # shows the IPv4 side; these the IPv6 one.
    for port in "$smtp_port" "$smtp_auth_port" "$starttls_port" "$smtps_port" "$unknown_port" \
      "$wrong_name_port" "$expired_port" "$client_cert_port"; do
      wait_port "$port" "smtpd on ::1" "$dir/smtpd.log" ::1
    done
    wait_port "$socks6_port" microsocks6 "" ::1
  fi
  wait_port "$sink_port" smtp-sink
  for port in "$starttls_port" "$smtps_port" "$unknown_port" "$wrong_name_port" "$expired_port" \
    "$client_cert_port"; do
    wait_port "$port" smtpd-tls
  done
  wait_port "$old_tls_port" old-tls
  wait_port "$socks_port" microsocks
  wait_port "$socks_auth_port" microsocks-auth
  wait_port "$dante_port" danted-run
  if [[ -n $postfix_port ]]; then
    wait_port "$postfix_port" postfix "$postfix_home/postfix.log"
  fi

  cat >"$dir/env" <<ENV
export RAVENPOST_E2E=1
export RAVENPOST_SMTP_PORT=$smtp_port
export RAVENPOST_SMTP_SPOOL=$dir/spool
export RAVENPOST_SMTP_AUTH_PORT=$smtp_auth_port
export RAVENPOST_SMTP_AUTH_SPOOL=$dir/spool-auth
export RAVENPOST_SMTP_AUTH_USER=$smtp_user
export RAVENPOST_SMTP_AUTH_PASSWORD=$smtp_password
export RAVENPOST_SMTP_AUTH_PASSWORD_FILE=$dir/smtp-password
export RAVENPOST_SINK_PORT=$sink_port
export RAVENPOST_SINK_SPOOL=$dir/sink-spool
export RAVENPOST_TLS_CA=$tls/ca.pem
export RAVENPOST_TLS_CERT_DIR=$tls
export RAVENPOST_TLS_CA_DIR=$tls/authorities
export RAVENPOST_SMTP_STARTTLS_PORT=$starttls_port
export RAVENPOST_SMTPS_PORT=$smtps_port
export RAVENPOST_SMTP_TLS_UNKNOWN_PORT=$unknown_port
export RAVENPOST_SMTP_TLS_WRONG_NAME_PORT=$wrong_name_port
export RAVENPOST_SMTP_TLS_EXPIRED_PORT=$expired_port
export RAVENPOST_SMTPS_CLIENT_CERT_PORT=$client_cert_port
export RAVENPOST_OLD_TLS_PORT=$old_tls_port
export RAVENPOST_SMTP_TLS_SPOOL=$dir/spool-tls
export RAVENPOST_SOCKS_PORT=$socks_port
export RAVENPOST_SOCKS_AUTH_PORT=$socks_auth_port
export RAVENPOST_SOCKS_USER=$socks_user
export RAVENPOST_SOCKS_PASSWORD=$socks_password
export RAVENPOST_DANTE_PORT=$dante_port
ENV
  if [[ $ipv6 == 1 ]]; then
    # The aiosmtpd servers above listen on ::1 with the same ports as on 127.0.0.1.
    cat >>"$dir/env" <<ENV
export RAVENPOST_IPV6=1
export RAVENPOST_SOCKS6_PORT=$socks6_port
ENV
  else
    echo "export RAVENPOST_IPV6_SKIP=\"$ipv6_skip\"" >>"$dir/env"
  fi
  if [[ -n $postfix_port ]]; then
    # What it takes arrives in the smtp-sink's spool; it accepts messages of at most
    # SIZE_LIMIT bytes.
    cat >>"$dir/env" <<ENV
export RAVENPOST_POSTFIX_PORT=$postfix_port
export RAVENPOST_POSTFIX_LOG=$postfix_home/postfix.log
export RAVENPOST_POSTFIX_USER=$smtp_user
export RAVENPOST_POSTFIX_PASSWORD=$smtp_password
export RAVENPOST_POSTFIX_PASSWORD_FILE=$dir/smtp-password
export RAVENPOST_POSTFIX_SPOOL=$dir/sink-spool
export RAVENPOST_POSTFIX_SIZE_LIMIT=$postfix_size_limit
ENV
  else
    echo "export RAVENPOST_POSTFIX_SKIP=\"$postfix_skip\"" >>"$dir/env"
  fi
  ;;
*) echo "usage: scripts/servers.sh start|stop DIR" >&2; exit 2 ;;
esac
