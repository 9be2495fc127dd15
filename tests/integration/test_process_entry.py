"""The server binary's command line, configuration loading and log set-up."""
import subprocess


def run(binary, *args, env=None):
    return subprocess.run([str(binary), *args], capture_output=True, text=True, timeout=30, env=env)


def test_help_prints_usage(mvserver_binary):
    result = run(mvserver_binary, "/help")
    assert result.returncode == 0
    assert "/no-service" in result.stdout and "/help" in result.stdout


def test_unreadable_config_is_an_error(mvserver_binary, tmp_path):
    result = run(mvserver_binary, "/no-service", str(tmp_path))  # a folder, not a file
    assert result.returncode == 255
    assert result.stderr == "config file error\n"


def test_logs_to_configured_file_with_env_level(mvserver_binary, tmp_path):
    conf = tmp_path / "mv.conf"
    logs = tmp_path / "log"
    logs.mkdir()
    conf.write_text(f"[User]\nLogFilePath = {logs}\nLogLevel = 5\n")
    result = run(mvserver_binary, "/no-service", str(conf), env={"MV_LOGLEVEL": "2", "MV_PORT": "9555"})
    assert result.returncode == 0, result.stderr
    text = (logs / "mvserver.log").read_text()
    assert "[System] [info] Meridvolta Server 3.0.260806" in text
    assert "9555" in text
    assert (logs / "mvserver.log").stat().st_mode & 0o002 == 0
    # Only read, never changed: the file is left exactly as it was.
    assert conf.read_text() == f"[User]\nLogFilePath = {logs}\nLogLevel = 5\n"
