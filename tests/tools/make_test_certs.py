#!/usr/bin/python3
"""Writes a throw-away test CA and certificates into a folder, for TLS client tests.

ca.pem             the test CA (the trust store a test hands to the client)
server.pem/.key    signed by the CA for DNS:localhost and IP:127.0.0.1
selfsigned.pem/.key  self-signed for the same names (no CA vouches for it)
other.pem/.key     signed by the CA, but for DNS:other.invalid only
"""
import datetime
import ipaddress
import sys
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def write_key(path, key):
    path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))


def make_cert(subject_cn, key, issuer_cn, issuer_key, sans, ca=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject_cn))
               .issuer_name(name(issuer_cn))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                          content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False,
                          encipher_only=False, decipher_only=False), critical=True)
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    sans = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = make_cert("Meridvolta Test CA", ca_key, "Meridvolta Test CA", ca_key, None, ca=True)
    (out / "ca.pem").write_bytes(ca.public_bytes(serialization.Encoding.PEM))

    for stem, issuer, issuer_key, cert_sans in (
            ("server", "Meridvolta Test CA", ca_key, sans),
            ("other", "Meridvolta Test CA", ca_key, [x509.DNSName("other.invalid")]),
            ("selfsigned", None, None, sans)):
        key = ec.generate_private_key(ec.SECP256R1())
        if issuer is None:
            cert = make_cert("localhost", key, "localhost", key, cert_sans)
        else:
            cert = make_cert("localhost" if stem == "server" else "other.invalid", key, issuer,
                             issuer_key, cert_sans)
        (out / f"{stem}.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        write_key(out / f"{stem}.key", key)


if __name__ == "__main__":
    main(sys.argv[1])
