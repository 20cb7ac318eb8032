"""Configuration at start-up: the first run without settings, -config answered through a pipe and before a
user ID no server gives, and the proxy password typed on a terminal without its echo."""
import os
import pty
import signal
import tempfile
import threading
import unittest

from harness import CLIENT, DEFAULT_CONFIG, Client, prepare, unstamped, wait_until


def read(client, name):
    return read_file(client.workdir, name)


def read_file(directory, name):
    with open(os.path.join(directory, name), encoding="latin-1") as f:
        return f.read()


class FirstRun(unittest.TestCase):
    def test_without_user_id_writes_defaults_and_goes_round_the_configuration_loop(self):
        client = Client(["-verbosity", "4"], stdin_data=b"")
        try:
            self.assertTrue(client.wait_for("- Fatal: Could not get new user ID\n", timeout=30), client.output())
            out = unstamped(client.output())
            self.assertIn("Configuring Quorvane...\n\nUser name [Anonymous]? \nTeam Number[0]? \n", out)
            self.assertEqual(read(client, "client.cfg"),
                             "[settings]\nusername=Anonymous\nteam=0\nasknet=no\n\n"
                             "[http]\nactive=no\nhost=localhost\nport=8080\n\n")
            self.assertIn("User name: Anonymous<br>", read(client, "MyQuorvane.html"))
            self.assertIsNone(client.proc.poll(), "still configuring, not ended")
        finally:
            client.close()


class ConfigOption(unittest.TestCase):
    def workdir_with_page(self, page):
        tmp = tempfile.TemporaryDirectory(prefix="qvn-bb-")
        self.addCleanup(tmp.cleanup)
        prepare(tmp.name)
        with open(os.path.join(tmp.name, "MyQuorvane.html"), "w") as f:
            f.write(page)
        return tmp.name

    def test_answers_from_a_pipe_are_stored_and_the_page_rewritten(self):
        client = Client(["-config"], workdir=self.workdir_with_page("old page"), stdin_data=b"Bea\n12\nn\nn\nn\n")
        try:
            self.assertTrue(client.wait_for("+ Benchmarking ...\n", timeout=30), client.output())
            out = unstamped(client.output())
            self.assertIn("Quorvane User Configuration\n\n", out)
            self.assertIn("Configuring Quorvane...\n\nUser name [Volunteer]? Team Number[42]? "
                          "Ask before fetching/sending work [no] (yes/no)? Use proxy [no] (yes/no)? "
                          "Change advanced options [no] (yes/no)? ", out)
            self.assertIn("- User name: Bea (Team 12)\n", out)
            self.assertEqual(read(client, "client.cfg"),
                             "[settings]\nusername=Bea\nteam=12\nasknet=no\nmachineid=1\n\n"
                             "[http]\nactive=no\nhost=localhost\nport=8080\n\n")
            self.assertIn("User name: Bea<br>\nTeam number: 12<br>", read(client, "MyQuorvane.html"))
        finally:
            client.close()

    def test_the_dialogue_comes_before_a_user_id_that_no_server_gives(self):
        # (no assignment server listens here: the request fails and is retried)
        tmp = tempfile.TemporaryDirectory(prefix="qvn-bb-")
        self.addCleanup(tmp.cleanup)
        prepare(tmp.name, user_id=None)
        client = Client(["-config"], workdir=tmp.name, stdin_data=b"Bea\n12\nn\nn\nn\n")
        self.addCleanup(client.close)
        self.assertTrue(client.wait_for("+ Requesting User ID from server\n", timeout=30), client.output())
        out = unstamped(client.output())
        self.assertLess(out.index("Change advanced options [no] (yes/no)? "), out.index("+ Requesting User ID"), out)
        self.assertIn("username=Bea\n", read(client, "client.cfg"))

    def test_the_proxy_password_is_read_without_its_echo_on_a_terminal_and_stored_as_typed(self):
        tmp = tempfile.TemporaryDirectory(prefix="qvn-bb-")
        self.addCleanup(tmp.cleanup)
        prepare(tmp.name, config=DEFAULT_CONFIG.replace("active=no", "active=yes").replace(
            "[http]\n", "[http]\nusepasswd=yes\nproxy_name=lab\nproxy_passwd=old\n"))
        pid, terminal = pty.fork()
        if pid == 0:
            os.chdir(tmp.name)
            os.execv(CLIENT, [CLIENT, "-config"])
        shown = bytearray()

        def read_terminal():
            while True:
                try:
                    chunk = os.read(terminal, 4096)
                except OSError:
                    return
                if not chunk:
                    return
                shown.extend(chunk)
        threading.Thread(target=read_terminal, daemon=True).start()

        def end():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(terminal)
        self.addCleanup(end)
        seen = 0
        for prompt, answer in (("User name [Volunteer]? ", "\n"), ("Team Number[42]? ", "\n"),
                               ("(yes/no)? ", "\n"), ("Use proxy [yes] (yes/no)? ", "\n"), ("Proxy Name", "\n"),
                               ("Proxy Port", "\n"), ("with proxy [yes]? ", "\n"), ("Proxy Username [lab]? ", "\n"),
                               ("Proxy Password? ", "s3cret word\n"), ("Change advanced options", "n\n")):
            # each answer once its question is shown: the terminal echoes what is typed when it arrives
            self.assertTrue(wait_until(lambda: prompt.encode() in shown[seen:], 30), bytes(shown).decode(errors="replace"))
            seen = shown.index(prompt.encode(), seen) + len(prompt)
            os.write(terminal, answer.encode())
        self.assertTrue(wait_until(lambda: "proxy_passwd=s3cret word\n" in read_file(tmp.name, "client.cfg"), 30))
        self.assertTrue(wait_until(lambda: b"- Proxy password enabled" in shown, 30), bytes(shown).decode(errors="replace"))
        self.assertNotIn(b"s3cret", bytes(shown))

    def test_existing_status_page_is_left_alone_without_configuration(self):
        client = Client(["-queueinfo"], workdir=self.workdir_with_page("kept"), stdin_data=b"")
        try:
            status, _ = client.finish(timeout=30)
            self.assertEqual(status, 0)
            self.assertEqual(read(client, "MyQuorvane.html"), "kept")
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
