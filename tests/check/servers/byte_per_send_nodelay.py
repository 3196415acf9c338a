#!/usr/bin/env python3
"""Correct but slow: byte_per_send.py with TCP_NODELAY, so that each byte
goes out in a segment of its own."""
import byte_per_send

byte_per_send.main(nodelay=True)
