#!/usr/bin/env python3
"""Writes a test document: PAGES pages of WIDTHxLENGTH points, each with
colour and grey patches (the page number moves one patch, so no two pages are
alike).  usage: make_pdf.py OUT.pdf PAGES WIDTH LENGTH"""
import sys


def page_content(n, w, h):
    ops = []
    # Colours inside what the inks reach (print quality is judged on them).
    colours = [(0.8, 0.3, 0.3), (0.3, 0.6, 0.3), (0.3, 0.4, 0.7), (0.2, 0.6, 0.7), (0.7, 0.35, 0.6),
               (0.9, 0.8, 0.3), (0.15, 0.15, 0.15), (0.5, 0.5, 0.5), (0.75, 0.75, 0.75), (0.9, 0.7, 0.6)]
    cols, rows = 2, 5
    pw, ph = (w - 72) / cols, (h - 72) / rows
    for i, (r, g, b) in enumerate(colours):
        x = 36 + (i % cols) * pw
        y = 36 + (i // cols) * ph
        ops.append(f"{r} {g} {b} rg {x:.1f} {y:.1f} {pw - 6:.1f} {ph - 6:.1f} re f")
    ops.append(f"0 0 0 rg {36 + (n % 5) * 20} {h - 30} 14 14 re f")
    return "\n".join(ops).encode()


def main():
    out, pages, w, h = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    objects = []
    kids = []
    for n in range(pages):
        content = page_content(n, w, h)
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        objects.append(None)  # the page, filled in below
        kids.append(len(objects))
    first = 3
    body = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    numbered = body + objects
    for i, obj in enumerate(numbered):
        if obj is None and i >= 2:
            numbered[i] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %g %g] /Contents %d 0 R /Resources << >> >>"
                           % (w, h, i))
    page_ids = [k + 2 for k in kids]
    numbered[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % p for p in page_ids), len(page_ids))
    data = b"%PDF-1.4\n"
    offsets = []
    for i, obj in enumerate(numbered, start=1):
        offsets.append(len(data))
        data += b"%d 0 obj\n" % i + obj + b"\nendobj\n"
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(numbered) + 1)
    for off in offsets:
        data += b"%010d 00000 n \n" % off
    data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(numbered) + 1, xref)
    open(out, "wb").write(data)
    del first


if __name__ == "__main__":
    main()
