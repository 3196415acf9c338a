#!/usr/bin/env python3
"""page_cells.py PAGE: the class page's table as JSON, read by Python's own
HTML parser: a list of rows, each {"student", "cells": [{"class", "title",
"text", "id"}], "note"}."""
import html.parser
import json
import sys


class Rows(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows, self.row, self.cell, self.in_body = [], None, None, False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "tbody":
            self.in_body = True
        elif self.in_body and tag == "tr":
            self.row = {"student": "", "cells": [], "note": ""}
        elif self.row is not None and tag in ("th", "td"):
            self.cell = {"tag": tag, "class": attrs.get("class", ""), "title": attrs.get("title", ""),
                         "id": attrs.get("id", ""), "text": ""}

    def handle_data(self, data):
        if self.cell is not None:
            self.cell["text"] += data

    def handle_endtag(self, tag):
        if tag in ("th", "td") and self.cell is not None:
            if self.cell["tag"] == "th":
                self.row["student"] = self.cell["text"]
            elif "verdict" in self.cell["class"].split():
                self.row["cells"].append(self.cell)
            elif self.cell["class"] == "note":
                self.row["note"] = self.cell["text"]
            self.cell = None
        elif tag == "tr" and self.row is not None:
            self.rows.append(self.row)
            self.row = None
        elif tag == "tbody":
            self.in_body = False


parser = Rows()
with open(sys.argv[1], encoding="utf-8") as page:
    parser.feed(page.read())
json.dump(parser.rows, sys.stdout)
