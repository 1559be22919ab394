#!/bin/bash
# A local SIP service to deliver Tonecast messages to: Kamailio as registrar and proxy
# with digest authentication (qop=auth) and stock in-dialog routing, and baresip
# registered to it as the called party with three accounts, which answer by themselves,
# one with G.711 A-law only (TC_CALLEE_USER), one with u-law only (TC_ULAW_USER) and one
# that takes A-law under SRTP only (TC_SRTP_USER, keys in the SDP), and record what they
# hear to WAV files. baresip's control interface (TC_CTRL_ADDR,
# TC_CTRL_PORT, TCP) lets a test hang a call up.
#
#   scripts/sip-service.sh up [--netns [--nat] [--media-relay] [--ipv6]] [--dir DIR] [--lifetime SECONDS]
#                             [--transport udp|tcp|udp+tcp|tls] [--cert-name NAME]
#   scripts/sip-service.sh status --dir DIR
#   scripts/sip-service.sh down --dir DIR
#
# Without --netns everything runs on 127.0.0.1 on free ports, without privileges;
# Tonecast then reaches it with its port options. With --netns (root) the script makes
# a network namespace joined to this one by a veth pair and runs Kamailio on port 5060
# of the namespace's address, so that Tonecast runs with its standard ports.
#
# --transport is how the caller reaches Kamailio at TC_SERVER_PORT: udp (the default);
# tcp, with no UDP there (a TCP-only provider); udp+tcp, both on the same port (for
# requests too large for UDP, RFC 3261 §18.1.1); or tls, with a CA and a server
# certificate made here (TC_CA_FILE; the certificate names the server's address, or NAME
# with --cert-name). baresip registers over UDP to TC_CALLEE_SERVER_PORT in every case.
#
# --nat adds a home network behind a masquerading router: a "router" namespace joined to
# the service's by a veth pair (its address there, TC_PUBLIC_ADDR, is the NAT's public
# one) that masquerades (nftables) what comes from a "home" namespace (TC_HOME_NS, a
# private address TC_HOME_ADDR). A client run with "ip netns exec $TC_HOME_NS" reaches
# the service only through the NAT. Kamailio stays a stock registrar that rewrites no
# contact. --media-relay runs Kamailio as providers with NATed customers do: nathelper's
# fix_nated_contact and rtpengine (userspace forwarding, in the service's namespace)
# relaying every call's media.
#
# --ipv6 makes the network IPv6 only: the service's namespace is joined by a veth pair
# to a client namespace (TC_HOME_NS, where a client runs with "ip netns exec") instead of
# this one, both ends with ULA addresses of a random /64 (RFC 4193) and no IPv4 address.
# TC_SERVER_ADDR then holds the service's address in brackets, as SIP URIs and the
# "host:port" of the tools write it (RFC 3261 §25.1); TC_HOME_ADDR is the client's.
#
# "up" writes DIR/service.env (shell syntax) with everything a client needs: the domain,
# the ports, the accounts, the recording folder, the pids. Every process it starts lives
# at most --lifetime seconds (default 1800) and "down" stops them by pid; when a step of
# "up" fails, what was started so far is torn down before it exits.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
templates="$top/e2e"

die() { echo "sip-service: $*" >&2; exit 1; }

# A free UDP port on ADDRESS (the kernel picks it; two calls may in theory give the
# same port, so callers ask for all their ports in one go).
free_udp_ports() { # address count [even-pair]
    python3 - "$@" <<'EOF'
import socket, sys
addr, count = sys.argv[1], int(sys.argv[2])
pair = len(sys.argv) > 3 and sys.argv[3] == "pair"
kind = socket.SOCK_STREAM if len(sys.argv) > 3 and sys.argv[3] == "tcp" else socket.SOCK_DGRAM
held, out = [], []
while len(out) < count:
    s = socket.socket(socket.AF_INET, kind)
    s.bind((addr, 0))
    port = s.getsockname()[1]
    held.append(s)
    if pair:
        if port % 2 or port > 65000:
            continue
        t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            t.bind((addr, port + 1))
        except OSError:
            continue
        held.append(t)
    out.append(port)
print(" ".join(map(str, out)))
EOF
}

random_hex() { head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# Fills a template: every @NAME@ is replaced by the value of the shell variable NAME.
fill() { # template output
    python3 - "$1" "$2" <<'EOF'
import os, re, sys
text = open(sys.argv[1]).read()
def value(m):
    name = m.group(1)
    if name not in os.environ:
        sys.exit("sip-service: no value for @%s@ in %s" % (name, sys.argv[1]))
    return os.environ[name]
out = re.sub(r"@([A-Z_]+)@", value, text)
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    f.write(out)
EOF
}

kam() { kamcmd -s "unix:$TC_CTL" "$@"; }

# A CA and a server certificate signed by it, for ADDRESS or (given) NAME, in DIR:
# ca.pem, server.pem, server.key. EC keys: quick to make.
make_certificates() { # dir address [name]
    local dir=$1 san="IP:$2" cn=$2
    if [ -n "${3:-}" ]; then san="DNS:$3"; cn=$3; fi
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
        -subj "/CN=Tonecast test CA" 2>/dev/null
    openssl req "${ec[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" \
        -subj "/CN=$cn" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" \
        >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -out "$dir/server.pem" -days 2 -extfile "$dir/server.ext" 2>/dev/null
    chmod 600 "$dir/ca.key" "$dir/server.key"
}

# Whether the registrar holds a binding for USER. kamcmd takes a bare number for an
# integer (so the user name goes as "s:USER") and exits with 0 even on an error reply.
registered() { # user
    kam ul.lookup location "s:$1" 2>&1 | grep -q "Address:"
}

# Waits at most SECONDS for COMMAND to succeed.
wait_for() { # seconds command...
    local limit=$(($(date +%s) + $1)); shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$limit" ] || return 1
        sleep 0.2
    done
}

alive() { kill -0 "$1" 2>/dev/null; }

stop_pid() { # pid name
    local pid=$1
    [ -n "$pid" ] || return 0
    alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do alive "$pid" || return 0; sleep 0.1; done
    echo "sip-service: $2 (pid $pid) did not stop, killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
}

teardown() { # dir
    local dir=$1
    [ -f "$dir/service.env" ] || return 0
    # shellcheck disable=SC1091
    ( . "$dir/service.env"
      stop_pid "${TC_BARESIP_PID:-}" baresip
      stop_pid "${TC_KAM_PID:-}" kamailio
      stop_pid "${TC_RTPENGINE_PID:-}" rtpengine
      for ns in "${TC_HOME_NS:-}" "${TC_ROUTER_NS:-}"; do
          [ -z "$ns" ] || ip netns del "$ns" 2>/dev/null || true
      done
      if [ -n "${TC_NETNS:-}" ]; then
          ip link del "$TC_VETH" 2>/dev/null || true
          ip netns del "$TC_NETNS" 2>/dev/null || true
      fi
      rm -f "${TC_CTL:-}" )
    sed -i -e 's/^TC_UP=1$/TC_UP=0/' "$dir/service.env"
}

record() { # NAME value: appends to service.env and sets it here
    printf '%s=%q\n' "$1" "$2" >>"$TC_DIR/service.env"
    export "$1=$2"
}

# The home network behind a masquerading router (--nat): home namespace, router
# namespace, and a veth pair from the router into the service's namespace.
nat_network() { # tag net
    local tag=$1 net=$2
    record TC_ROUTER_NS "tonecast-$tag-router"
    record TC_HOME_NS "tonecast-$tag-home"
    record TC_PUBLIC_ADDR "10.204.$net.1"
    record TC_PROVIDER_SIDE_ADDR "10.204.$net.2"
    record TC_HOME_ADDR "192.168.$net.2"
    record TC_HOME_GATEWAY "192.168.$net.1"
    local r=(ip netns exec "$TC_ROUTER_NS") h=(ip netns exec "$TC_HOME_NS")
    local s=(ip netns exec "$TC_NETNS")
    ip netns add "$TC_ROUTER_NS"
    ip netns add "$TC_HOME_NS"
    ip link add "tch$tag" netns "$TC_HOME_NS" type veth peer name "tcrh$tag" netns "$TC_ROUTER_NS"
    ip link add "tcrp$tag" netns "$TC_ROUTER_NS" type veth peer name "tcs$tag" netns "$TC_NETNS"
    "${h[@]}" ip addr add "$TC_HOME_ADDR/24" dev "tch$tag"
    "${h[@]}" ip link set "tch$tag" up
    "${h[@]}" ip link set lo up
    "${h[@]}" ip route add default via "$TC_HOME_GATEWAY"
    "${r[@]}" ip addr add "$TC_HOME_GATEWAY/24" dev "tcrh$tag"
    "${r[@]}" ip addr add "$TC_PUBLIC_ADDR/30" dev "tcrp$tag"
    "${r[@]}" ip link set "tcrh$tag" up
    "${r[@]}" ip link set "tcrp$tag" up
    "${r[@]}" ip link set lo up
    "${r[@]}" ip route add "$TC_SERVER_ADDR/32" via "$TC_PROVIDER_SIDE_ADDR"
    "${r[@]}" sysctl -qw net.ipv4.ip_forward=1
    "${s[@]}" ip addr add "$TC_PROVIDER_SIDE_ADDR/30" dev "tcs$tag"
    "${s[@]}" ip link set "tcs$tag" up
    # As on the Internet, the provider has no way to the home's private addresses.
    "${s[@]}" ip route add unreachable "192.168.$net.0/24"
    # Everything from home leaves with the router's public address (a home router's NAT:
    # the source port kept where it is free).
    "${r[@]}" nft -f - <<RULES
table ip tonecast_nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "tcrp$tag" masquerade
    }
}
RULES
}

# The IPv6-only network (--ipv6): the service's namespace and the client's, one veth pair
# between them (TC_VETH in the client's, TC_VETH"n" in the service's), no IPv4 address.
ipv6_network() { # tag
    local tag=$1 home server ns
    # ::1 and ::2 of a random /64 in fd00::/8, in their canonical text (RFC 5952).
    read -r home server < <(python3 -c 'import ipaddress, os
net = int.from_bytes(b"\xfd" + os.urandom(7), "big") << 64
print(ipaddress.IPv6Address(net + 1), ipaddress.IPv6Address(net + 2))')
    record TC_NETNS "tonecast-$tag"
    record TC_HOME_NS "tonecast-$tag-client"
    record TC_VETH "tc$tag"
    record TC_HOME_ADDR "$home"
    record TC_SERVER_ADDR "[$server]"
    local c=(ip netns exec "$TC_HOME_NS") s=(ip netns exec "$TC_NETNS")
    ip netns add "$TC_NETNS"
    ip netns add "$TC_HOME_NS"
    ip link add "$TC_VETH" netns "$TC_HOME_NS" type veth peer name "${TC_VETH}n" netns "$TC_NETNS"
    # No duplicate address detection: the addresses are usable at once.
    "${c[@]}" ip -6 addr add "$TC_HOME_ADDR/64" dev "$TC_VETH" nodad
    "${s[@]}" ip -6 addr add "$server/64" dev "${TC_VETH}n" nodad
    for ns in "$TC_HOME_NS" "$TC_NETNS"; do
        ip netns exec "$ns" ip link set lo up
    done
    "${c[@]}" ip link set "$TC_VETH" up
    "${s[@]}" ip link set "${TC_VETH}n" up
    # Each side's default route is the other: a program that asks which of its addresses
    # reaches "the Internet" (baresip) finds the ULA one.
    "${c[@]}" ip -6 route add default via "$server"
    "${s[@]}" ip -6 route add default via "$TC_HOME_ADDR"
}

up() {
    local netns=0 lifetime=1800 nat=0 relay=0 transport=udp cert_name="" ipv6=0
    TC_DIR=""
    while [ $# -gt 0 ]; do
        case $1 in
            --netns) netns=1 ;;
            --transport) transport=$2; shift ;;
            --cert-name) cert_name=$2; shift ;;
            --nat) nat=1 ;;
            --media-relay) relay=1 ;;
            --ipv6) ipv6=1 ;;
            --dir) TC_DIR=$2; shift ;;
            --lifetime) lifetime=$2; shift ;;
            *) die "unknown option $1" ;;
        esac
        shift
    done
    case $transport in udp|tcp|udp+tcp|tls) ;; *) die "--transport: udp, tcp, udp+tcp or tls" ;; esac
    [ "$transport" != tls ] || command -v openssl >/dev/null || die "openssl is not installed"
    for tool in kamailio kamcmd baresip python3; do
        command -v "$tool" >/dev/null || die "$tool is not installed (bash scripts/setup.sh)"
    done
    [ $netns = 1 ] || [ $nat$relay = 00 ] || die "--nat and --media-relay need --netns"
    [ $ipv6 = 0 ] || { [ $netns = 1 ] && [ $nat$relay = 00 ] && [ "$transport" != tls ]; } \
        || die "--ipv6 needs --netns, and goes with neither --nat, --media-relay nor tls"
    [ $relay = 0 ] || command -v rtpengine >/dev/null \
        || die "rtpengine is not installed (bash scripts/setup.sh)"
    [ $nat = 0 ] || command -v nft >/dev/null || die "nft is not installed (bash scripts/setup.sh)"
    [ -n "$TC_DIR" ] || TC_DIR=$(mktemp -d /tmp/tonecast-sip.XXXXXX)
    mkdir -p "$TC_DIR"
    TC_DIR=$(cd "$TC_DIR" && pwd)
    if [ -f "$TC_DIR/service.env" ] && grep -q '^TC_UP=1$' "$TC_DIR/service.env"; then
        die "a service is already up in $TC_DIR (run: $0 down --dir $TC_DIR)"
    fi
    : >"$TC_DIR/service.env"
    chmod 600 "$TC_DIR/service.env"
    trap 'status=$?; if [ $status -ne 0 ]; then echo "sip-service: start failed, tearing down" >&2; teardown "$TC_DIR"; fi' EXIT
    record TC_DIR "$TC_DIR"
    record TC_UP 1

    local run=()
    if [ $netns = 1 ]; then
        [ "$(id -u)" = 0 ] || die "--netns needs root"
        command -v ip >/dev/null || die "ip (iproute2) is not installed"
        local tag net
        tag=$(random_hex 3)
        record TC_MODE netns
        if [ $ipv6 = 1 ]; then
            ipv6_network "$tag"
        else
            # A /30 in 10.203.0.0/16 that no interface of this machine uses yet.
            for _ in $(seq 20); do
                net=$((0x$(random_hex 1) % 250 + 2))
                ip -4 addr | grep -q "inet 10\.203\.$net\." || break
            done
            record TC_NETNS "tonecast-$tag"
            record TC_VETH "tc$tag"
            record TC_HOST_ADDR "10.203.$net.1"
            record TC_SERVER_ADDR "10.203.$net.2"
            ip netns add "$TC_NETNS"
            ip link add "$TC_VETH" type veth peer name "${TC_VETH}n"
            ip link set "${TC_VETH}n" netns "$TC_NETNS"
            ip addr add "$TC_HOST_ADDR/30" dev "$TC_VETH"
            ip link set "$TC_VETH" up
            ip netns exec "$TC_NETNS" ip addr add "$TC_SERVER_ADDR/30" dev "${TC_VETH}n"
            ip netns exec "$TC_NETNS" ip link set "${TC_VETH}n" up
            ip netns exec "$TC_NETNS" ip link set lo up
            # The callee's media goes back to whatever address the caller's SDP names.
            ip netns exec "$TC_NETNS" ip route add default via "$TC_HOST_ADDR"
        fi
        record TC_SERVER_PORT "$(case $transport in tls) echo 5061 ;; *) echo 5060 ;; esac)"
        record TC_CALLEE_SERVER_PORT "$(case $transport in tcp) echo 5062 ;; *) echo 5060 ;; esac)"
        record TC_CALLEE_SIP_PORT 5070
        record TC_CALLEE_RTP_PORTS "10000-10100"
        record TC_CTRL_PORT 4444
        # What Tonecast uses on its side: its standard ports.
        record TC_CLIENT_SIP_PORT 5060
        record TC_CLIENT_RTP_PORT 5004
        run=(ip netns exec "$TC_NETNS")
        [ $nat = 0 ] || nat_network "$tag" "$net"
    else
        local ports
        ports=$(free_udp_ports 127.0.0.1 3)
        read -r kport bport cport <<<"$ports"
        local rtp
        rtp=$(free_udp_ports 0.0.0.0 1 pair)
        record TC_MODE loopback
        record TC_SERVER_ADDR 127.0.0.1
        case $transport in
            udp) record TC_SERVER_PORT "$kport" ;;
            udp+tcp) kport=$(free_udp_ports 127.0.0.1 1 tcp); record TC_SERVER_PORT "$kport" ;;
            *) record TC_SERVER_PORT "$(free_udp_ports 127.0.0.1 1 tcp)" ;;
        esac
        record TC_CALLEE_SERVER_PORT "$kport"
        record TC_CALLEE_SIP_PORT "$bport"
        # baresip picks its media ports at random in this range.
        local base=$((20000 + 0x$(random_hex 2) % 20000 / 2 * 2))
        record TC_CALLEE_RTP_PORTS "$base-$((base + 40))"
        record TC_CLIENT_SIP_PORT "$cport"
        record TC_CLIENT_RTP_PORT "$rtp"
        record TC_CTRL_PORT "$(free_udp_ports 127.0.0.1 1 tcp)"
    fi
    record TC_DOMAIN "$TC_SERVER_ADDR"
    record TC_TRANSPORT "$transport"
    record TC_CALLER_USER 1001
    record TC_CALLER_PASS "$(random_hex 8)"
    record TC_CALLEE_USER 2000
    record TC_CALLEE_PASS "$(random_hex 8)"
    record TC_ULAW_USER 2001
    record TC_ULAW_PASS "$(random_hex 8)"
    record TC_SRTP_USER 2002
    record TC_SRTP_PASS "$(random_hex 8)"
    record TC_CTRL_ADDR "$TC_SERVER_ADDR"
    record TC_CTL "$TC_DIR/kamailio.ctl"
    record TC_REC_DIR "$TC_DIR/recordings"
    mkdir -p "$TC_REC_DIR" "$TC_DIR/baresip"

    # rtpengine, the media relay, driven by Kamailio over the ng protocol on the
    # namespace's loopback.
    local kam_defines=()
    record TC_RTPENGINE_CTL "127.0.0.1:2223"
    if [ $relay = 1 ]; then
        setsid timeout --kill-after=5 "$lifetime" "${run[@]}" \
            rtpengine --foreground --log-stderr --table=-1 --interface="$TC_SERVER_ADDR" \
            --listen-ng="$TC_RTPENGINE_CTL" --port-min=30000 --port-max=30100 \
            </dev/null >"$TC_DIR/rtpengine.log" 2>&1 &
        record TC_RTPENGINE_PID $!
        kam_defines=(-A WITH_MEDIA_RELAY)
        sleep 0.5
        alive "$TC_RTPENGINE_PID" \
            || { tail -20 "$TC_DIR/rtpengine.log" >&2; die "rtpengine did not come up"; }
    fi

    # Kamailio: the caller's transport at TC_SERVER_PORT, the callee's UDP port beside it.
    LISTEN_LINES="listen=${transport%+tcp}:$TC_SERVER_ADDR:$TC_SERVER_PORT"
    ALIAS_LINES="alias=\"$TC_DOMAIN:$TC_SERVER_PORT\""
    if [ "$transport" = udp+tcp ]; then
        LISTEN_LINES+=$'\n'"listen=tcp:$TC_SERVER_ADDR:$TC_SERVER_PORT"
    elif [ "$TC_CALLEE_SERVER_PORT" != "$TC_SERVER_PORT" ] || [ "$transport" != udp ]; then
        LISTEN_LINES+=$'\n'"listen=udp:$TC_SERVER_ADDR:$TC_CALLEE_SERVER_PORT"
        ALIAS_LINES+=$'\n'"alias=\"$TC_DOMAIN:$TC_CALLEE_SERVER_PORT\""
    fi
    TRANSPORT_SETTINGS="disable_tcp=yes" TLS_MODULE=""
    case $transport in
        tcp|udp+tcp) TRANSPORT_SETTINGS="disable_tcp=no" ;;
        tls)
            make_certificates "$TC_DIR" "$TC_SERVER_ADDR" "$cert_name"
            record TC_CA_FILE "$TC_DIR/ca.pem"
            printf '[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\nprivate_key = %s\ncertificate = %s\n' \
                "$TC_DIR/server.key" "$TC_DIR/server.pem" >"$TC_DIR/tls.cfg"
            TRANSPORT_SETTINGS=$'disable_tcp=no\nenable_tls=yes'
            TLS_MODULE="loadmodule \"tls.so\""$'\n'"modparam(\"tls\", \"config\", \"$TC_DIR/tls.cfg\")"
            ;;
    esac
    export LISTEN_LINES ALIAS_LINES TRANSPORT_SETTINGS TLS_MODULE
    export LISTEN_ADDR="$TC_SERVER_ADDR" LISTEN_PORT="$TC_CALLEE_SERVER_PORT" DOMAIN="$TC_DOMAIN" \
        CTL_SOCKET="$TC_CTL" NONCE_SECRET="$(random_hex 16)" \
        CALLER_USER="$TC_CALLER_USER" CALLER_PASS="$TC_CALLER_PASS" \
        CALLEE_USER="$TC_CALLEE_USER" CALLEE_PASS="$TC_CALLEE_PASS" \
        ULAW_USER="$TC_ULAW_USER" ULAW_PASS="$TC_ULAW_PASS" RTPENGINE_CTL="$TC_RTPENGINE_CTL" \
        SRTP_USER="$TC_SRTP_USER" SRTP_PASS="$TC_SRTP_PASS"
    fill "$templates/kamailio.cfg.in" "$TC_DIR/kamailio.cfg"
    kamailio "${kam_defines[@]}" -c -f "$TC_DIR/kamailio.cfg" >"$TC_DIR/kamailio-check.log" 2>&1 \
        || { cat "$TC_DIR/kamailio-check.log" >&2; die "kamailio rejects its configuration"; }
    setsid timeout --kill-after=5 "$lifetime" "${run[@]}" \
        kamailio "${kam_defines[@]}" -DD -E -m 64 -M 8 -f "$TC_DIR/kamailio.cfg" \
        -P "$TC_DIR/kamailio.pid" \
        </dev/null >"$TC_DIR/kamailio.log" 2>&1 &
    record TC_KAM_PID $!
    wait_for 10 kam core.version \
        || { tail -20 "$TC_DIR/kamailio.log" >&2; die "kamailio did not come up"; }

    # baresip, the called party.
    export SIP_LISTEN="$TC_SERVER_ADDR:$TC_CALLEE_SIP_PORT" RTP_PORTS="$TC_CALLEE_RTP_PORTS" \
        REC_DIR="$TC_REC_DIR" SERVER_ADDR="$TC_SERVER_ADDR" SERVER_PORT="$TC_CALLEE_SERVER_PORT" \
        CTRL_LISTEN="$TC_CTRL_ADDR:$TC_CTRL_PORT"
    fill "$templates/baresip/config.in" "$TC_DIR/baresip/config"
    fill "$templates/baresip/accounts.in" "$TC_DIR/baresip/accounts"
    (cd "$TC_DIR" && exec setsid timeout --kill-after=5 "$lifetime" "${run[@]}" \
        baresip -f "$TC_DIR/baresip" -v </dev/null >"$TC_DIR/baresip.log" 2>&1) &
    record TC_BARESIP_PID $!
    wait_for 15 registered "$TC_CALLEE_USER" \
        || { tail -30 "$TC_DIR/baresip.log" >&2; die "baresip did not register"; }
    wait_for 10 registered "$TC_ULAW_USER" \
        || { tail -30 "$TC_DIR/baresip.log" >&2; die "baresip's u-law account did not register"; }
    wait_for 10 registered "$TC_SRTP_USER" \
        || { tail -30 "$TC_DIR/baresip.log" >&2; die "baresip's SRTP account did not register"; }

    trap - EXIT
    echo "sip-service: up ($TC_MODE) in $TC_DIR"
    echo "  domain $TC_DOMAIN, server port $TC_SERVER_PORT ($transport)"
    echo "  caller $TC_CALLER_USER (password in $TC_DIR/service.env), callees $TC_CALLEE_USER (A-law), $TC_ULAW_USER (u-law), $TC_SRTP_USER (A-law, SRTP only)"
    echo "  recordings in $TC_REC_DIR"
    # The caller's password in a file of its own (mode 600), never on a command line.
    (umask 077 && printf '%s\n' "$TC_CALLER_PASS" >"$TC_DIR/caller.password")
    local domain=$TC_DOMAIN options=""
    [ "$TC_SERVER_PORT" = 5060 ] || domain="$TC_DOMAIN:$TC_SERVER_PORT"
    case $transport in tcp|tls) options="--transport $transport " ;; esac
    [ "$transport" != tls ] || options+="--ca-file $(printf %q "$TC_CA_FILE") "
    echo "  send a message (any WAV, MP3, FLAC, Ogg file) with:"
    printf '    tonecast-send %s--password-file %q --account %q --domain %q --to %q %s\n' \
        "$options" "$TC_DIR/caller.password" "$TC_CALLER_USER" "$domain" "$TC_CALLEE_USER" MESSAGE.wav
}

status() { # --dir DIR
    [ "${1:-}" = --dir ] && [ -n "${2:-}" ] || die "usage: $0 status --dir DIR"
    # shellcheck disable=SC1091
    . "$2/service.env"
    alive "$TC_KAM_PID" && echo "kamailio running (pid $TC_KAM_PID)" || echo "kamailio stopped"
    alive "$TC_BARESIP_PID" && echo "baresip running (pid $TC_BARESIP_PID)" || echo "baresip stopped"
    kam ul.dump 2>/dev/null || true
}

down() { # --dir DIR
    [ "${1:-}" = --dir ] && [ -n "${2:-}" ] || die "usage: $0 down --dir DIR"
    [ -f "$2/service.env" ] || die "no service in $2"
    teardown "$2"
    echo "sip-service: down ($2)"
}

case ${1:-} in
    up) shift; up "$@" ;;
    status) shift; status "$@" ;;
    down) shift; down "$@" ;;
    *) echo "usage: $0 up [--netns] [--dir DIR] [--lifetime SECONDS] | status --dir DIR | down --dir DIR" >&2; exit 2 ;;
esac
