#!/bin/sh
# Starts a throw-away MIT KDC for realm TEST.LOCAL on 127.0.0.1:<port> with its files under
# <dir>: a service key table <dir>/service.keytab for host/localhost, and a ticket cache
# <dir>/client.cc of alice@TEST.LOCAL. Prints nothing; the KDC's pid goes to <dir>/kdc.pid.
# Usage: kdc_start.sh <dir> <port>
set -e
dir=$1
port=$2
cat > "$dir/krb5.conf" <<CONF
[libdefaults]
 default_realm = TEST.LOCAL
 dns_lookup_kdc = false
 dns_lookup_realm = false
 dns_canonicalize_hostname = false
 rdns = false
 udp_preference_limit = 1
[realms]
 TEST.LOCAL = {
  kdc = 127.0.0.1:$port
 }
[domain_realm]
 localhost = TEST.LOCAL
CONF
cat > "$dir/kdc.conf" <<CONF
[kdcdefaults]
 kdc_listen = 127.0.0.1:$port
 kdc_tcp_listen = 127.0.0.1:$port
[realms]
 TEST.LOCAL = {
  database_name = $dir/principal
  key_stash_file = $dir/stash
  acl_file = $dir/kadm5.acl
 }
[logging]
 kdc = FILE:$dir/kdc.log
CONF
: > "$dir/kadm5.acl"
export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
kdb5_util create -s -r TEST.LOCAL -P master-pw >/dev/null 2>&1
kadmin.local -q "addprinc -randkey host/localhost" >/dev/null 2>&1
kadmin.local -q "ktadd -k $dir/service.keytab host/localhost" >/dev/null 2>&1
kadmin.local -q "addprinc -pw alice-pw alice" >/dev/null 2>&1
krb5kdc -n -P "$dir/kdc.pid" >/dev/null 2>&1 &
echo $! > "$dir/kdc.pid"
# Readiness: the first kinit that gets a ticket (the KDC needs a moment to bind).
i=0
until echo alice-pw | KRB5CCNAME="FILE:$dir/client.cc" kinit alice@TEST.LOCAL >/dev/null 2>&1; do
  i=$((i + 1))
  [ $i -lt 100 ] || exit 1
  sleep 0.1
done
