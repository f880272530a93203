"""What the tests of tubeflow-studio share: a studio served from a thread on
a working directory of the test's own, and plain HTTP requests to it."""

import http.client
import json
import os
import shutil
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("TUBEFLOW_TOOLS", os.path.join(HERE, os.pardir, os.pardir, "tools"))
sys.path.insert(0, TOOLS)

from tubeflow import parameter_file, studio  # noqa: E402

SAMPLE = parameter_file.SAMPLE


class Served:
    """A studio on DIR (a fresh temporary directory holding a copy of the
    sample parameter file at SimulationParameters/parameters.txt), served
    on 127.0.0.1 until close()."""

    def __init__(self):
        self.temporary = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self.temporary.name)
        os.makedirs(os.path.join(self.root, "SimulationParameters"))
        shutil.copyfile(SAMPLE, os.path.join(self.root, "SimulationParameters", "parameters.txt"))
        self.studio = studio.Studio(self.root, os.environ.get("TUBEFLOW_EXECUTABLE") or None)
        self.server = studio.make_server(self.studio)
        self.port = self.studio.port
        self.token = self.studio.token
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def address(self):
        return f"http://127.0.0.1:{self.port}/?token={self.token}"

    def request(self, method, path, body=None, headers=None, token=True):
        """(status, headers, body as bytes); the token as the page sends it, in the cookie."""
        sent = {"Host": f"127.0.0.1:{self.port}"}
        if token:
            sent["Cookie"] = f"{studio.COOKIE}={self.token}"
        if body is not None:
            sent["Content-Type"] = "application/json"
            body = json.dumps(body)
        sent.update(headers or {})
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def json(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        return status, json.loads(data or b"null")

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        for child in self.studio.children.values():
            if child.poll() is None:
                child.kill()
                child.wait()
        self.temporary.cleanup()
