"""Outgoing mail against a real SMTP relay (aiosmtpd) on loopback: the administrator's test mail
over STARTTLS with authentication, parsed by Python's email package; certificate verification
against a self-signed relay; implicit TLS; a wrong password; an unusable security mode; and the
password kept out of the log."""
import email
import email.policy
import ssl
import subprocess
import threading

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from frontend_server import free_port, wait_for
from test_admin_api import OWNER, curl_json
from ws_client import tokens

USER, PASSWORD = "relay-user", "relay-pass-Zq81"
RECIPIENT = "anna@example.org"
SUBJECT = "Meridvolta: проверка почтового relay"


class Inbox:
    """The relay's handler: keeps every message it accepted."""

    def __init__(self):
        self.messages = []
        self.arrived = threading.Event()

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(envelope)
        self.arrived.set()
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
    return AuthResult(success=ok, handled=False)


@pytest.fixture(scope="module")
def relay_cert(tmp_path_factory):
    folder = tmp_path_factory.mktemp("relay-cert")
    cert, key = folder / "relay.crt", folder / "relay.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True,
                   timeout=60)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    return context


def start_relay(mode, tls_context=None):
    inbox = Inbox()
    port = free_port()
    kwargs = dict(hostname="127.0.0.1", port=port, authenticator=authenticator)
    if mode == "starttls":
        kwargs.update(tls_context=tls_context, require_starttls=True, auth_require_tls=True)
    elif mode == "tls":
        # This aiosmtpd counts only STARTTLS as TLS for AUTH; the socket is encrypted throughout.
        kwargs.update(ssl_context=tls_context, auth_require_tls=False)
    else:
        kwargs.update(auth_require_tls=False)
    controller = Controller(inbox, **kwargs)
    controller.start()
    return controller, inbox, port


@pytest.fixture
def mail_server(tmp_path, seeded_server):
    """Starts a server with the given mail settings and an owner who may send the test mail;
    returns (server, owner token). Every server is stopped at the end."""
    started = []

    def make(env):
        user_id, name, login, password, grants = OWNER
        srv = seeded_server(tmp_path / f"srv{len(started)}",
                            users=[(user_id, name, login, password, user_id, grants)],
                            env={"MV_JWT_SECRET": "mail-test-secret-0123456789abcdef", **env})
        started.append(srv)
        token, _ = tokens(srv, OWNER[2], OWNER[3])
        return srv, token
    return make


def mail_env(port, security, verify, username=USER, password=PASSWORD, **extra):
    env = {"MV_MAIL_ENABLED": "1", "MV_MAIL_HOST": "127.0.0.1", "MV_MAIL_PORT": str(port),
           "MV_MAIL_SECURITY": security, "MV_MAIL_VERIFY_TLS": "1" if verify else "0",
           "MV_MAIL_USERNAME": username, "MV_MAIL_PASSWORD": password,
           "MV_MAIL_FROM_ADDRESS": "noreply@example.org", "MV_MAIL_FROM_NAME": "Сервер Meridvolta",
           "MV_MAIL_TIMEOUT_SEC": "10"}
    env.update(extra)
    return env


def send_test_mail(server, token):
    return curl_json(server, "POST", "mail/test", token=token, body=f'{{"email":"{RECIPIENT}"}}')


@pytest.mark.parametrize("mode", ["starttls", "tls"])
def test_test_mail_arrives_as_multipart_alternative(mail_server, relay_cert, mode):
    controller, inbox, port = start_relay(mode, relay_cert)
    try:
        server, token = mail_server(mail_env(port, mode, verify=False))
        status, reply = send_test_mail(server, token)
        assert (status, reply) == (200, {"message": "Test email sent", "ok": True}), server.log
        assert inbox.arrived.wait(10)
    finally:
        controller.stop()
    envelope = inbox.messages[0]
    assert envelope.mail_from == "noreply@example.org"
    assert envelope.rcpt_tos == [RECIPIENT]
    msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
    assert msg["Subject"] == SUBJECT
    assert msg["From"].addresses[0].display_name == "Сервер Meridvolta"
    assert msg["From"].addresses[0].addr_spec == "noreply@example.org"
    assert msg.get_content_type() == "multipart/alternative"
    parts = list(msg.iter_parts())
    assert [p.get_content_type() for p in parts] == ["text/plain", "text/html"]
    link = f"https://127.0.0.1:{server.port}"
    assert parts[0].get_content() == (
        "Тестовое письмо Meridvolta доставлено. Почтовый relay настроен корректно.\n" + link)
    assert f'<a href="{link}">Открыть Meridvolta</a>' in parts[1].get_content()
    assert PASSWORD not in server.log


@pytest.mark.parametrize("mode,text", [("starttls", "SMTP STARTTLS handshake failed: "),
                                       ("tls", "SMTP TLS handshake failed: ")])
def test_self_signed_relay_fails_verification(mail_server, relay_cert, mode, text):
    controller, inbox, port = start_relay(mode, relay_cert)
    try:
        server, token = mail_server(mail_env(port, mode, verify=True))
        status, reply = send_test_mail(server, token)
    finally:
        controller.stop()
    assert status == 502, reply
    assert reply["message"].startswith(text), reply
    assert "certificate" in reply["message"], reply
    assert inbox.messages == []


def test_wrong_password_and_clear_authentication(mail_server):
    controller, inbox, port = start_relay("none")
    try:
        # A password in clear goes only to a loopback relay, and only when allowed.
        server, token = mail_server(mail_env(port, "none", verify=True, password="wrong-pass-77"))
        assert wait_for(lambda: "MailSender disabled: SMTP authentication needs TLS" in server.log)
        status, reply = send_test_mail(server, token)
        assert (status, reply["message"]) == (502, "Mail sender is disabled")
        server.stop()

        server, token = mail_server(mail_env(port, "none", verify=True, password="wrong-pass-77",
                                             MV_MAIL_ALLOW_PLAIN_AUTH="1"))
        status, reply = send_test_mail(server, token)
        assert status == 502, reply
        assert reply["message"] == ("SMTP AUTH password rejected (535): 5.7.8 Authentication "
                                    "credentials invalid"), reply
        assert inbox.messages == []
        assert "wrong-pass-77" not in server.log
    finally:
        controller.stop()


def test_invalid_security_mode_disables_mail(mail_server):
    server, token = mail_server(mail_env(free_port(), "ssl", verify=True))
    assert wait_for(lambda: "MailSender disabled: SMTP security must be starttls, tls or none"
                    in server.log), server.log
    status, info = curl_json(server, "GET", "server_info", token=token)
    assert status == 200 and info["mail_enabled"] is False, info
    status, reply = send_test_mail(server, token)
    assert (status, reply["message"]) == (502, "Mail sender is disabled")
    status, reply = curl_json(server, "POST", "mail/test", token=token, body='{"email":"nobody"}')
    assert (status, reply) == (400, {"message": "Invalid recipient email", "result": 400})
