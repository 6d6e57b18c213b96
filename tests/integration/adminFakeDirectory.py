"""A stand-in for the directory's authhash utilities on loopback: the lists
the authhash page fetches from the browser. Usage: adminFakeDirectory.py PORT"""
import http.server
import json
import sys

LISTS = {
    "/authutil_primarygenre": [{"value": "Rock", "label": "Rock"}, {"value": "Jazz", "label": "Jazz"}],
    "/authutil_secondarygenre": [{"value": "Test", "label": "Test genre"}],
    "/authutil_parentgenre": {"value": "Rock"},
    "/authutil_country": [{"value": "DE", "label": "Germany"}, {"value": "US", "label": "United States"}],
    "/authutil_states": [{"value": "NY", "label": "New York"}],
    "/authutil_languages": [{"value": "EN", "label": "English"}, {"value": "DE", "label": "German"}],
}


class Directory(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps(LISTS.get(self.path.split("?")[0], [])).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Directory).serve_forever()
