"""A stand-in for the directory on loopback: the lists the authhash page
fetches from the browser, and an authhash service that refuses every removal
with a status text made of markup, as a hostile directory would.

Usage: adminFakeDirectory.py PORTFILE. It binds a port of the system's
choosing (no race with other tests for a port picked in advance) and writes
its number to PORTFILE once it listens."""
import http.server
import json
import os
import sys

LISTS = {
    "/authutil_primarygenre": [{"value": "Rock", "label": "Rock"}, {"value": "Jazz", "label": "Jazz"}],
    "/authutil_secondarygenre": [{"value": "Test", "label": "Test genre"}],
    "/authutil_parentgenre": {"value": "Rock"},
    "/authutil_country": [{"value": "DE", "label": "Germany"}, {"value": "US", "label": "United States"}],
    "/authutil_states": [{"value": "NY", "label": "New York"}],
    "/authutil_languages": [{"value": "EN", "label": "English"}, {"value": "DE", "label": "German"}],
}

# Escaped once for the XML: the text itself is the markup.
HOSTILE_TEXT = "&lt;img src=x onerror=document.title=1&gt;"


class Directory(http.server.BaseHTTPRequestHandler):
    def answer(self, content_type, body):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer("application/json", json.dumps(LISTS.get(self.path.split("?")[0], [])).encode())

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        code = 400 if self.path.startswith("/removeauthhash") else 200
        text = HOSTILE_TEXT if code == 400 else "OK"
        self.answer("text/xml", ('<?xml version="1.0" encoding="UTF-8"?><response><statusCode>%d</statusCode>'
                                 '<statusText>%s</statusText><data></data></response>' % (code, text)).encode())

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Directory)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
