#!/usr/bin/python3
"""PDFs for the PDF method tests, written into the folder given as the only argument."""

import os
import subprocess
import sys
import zlib

from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas


def raw_pdf(path, title=None, media="0 0 200 300", crop=None, rotate=0, annots=b"", content=b"", flate=False):
    """A one-page PDF written byte for byte: the title's raw bytes, boxes, rotation, annotations, the
    content stream as given or deflated."""
    objs = []
    objs.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    objs.append(b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    page = b"<< /Type /Page /Parent 2 0 R /MediaBox [" + media.encode() + b"]"
    if crop:
        page += b" /CropBox [" + crop.encode() + b"]"
    if rotate:
        page += b" /Rotate " + str(rotate).encode()
    page += b" /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R"
    if annots:
        page += b" /Annots [" + annots + b"]"
    page += b" >>"
    objs.append(page)
    filt = b""
    if flate:
        content = zlib.compress(content, 9)
        filt = b" /Filter /FlateDecode"
    objs.append(b"<< /Length " + str(len(content)).encode() + filt + b" >>\nstream\n" + content + b"\nendstream")
    objs.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    extra = []
    if title is not None:
        hexed = b"<" + title.hex().encode() + b">"
        extra.append(b"<< /Title " + hexed + b" >>")
    return write_objs(path, objs, extra)


def write_objs(path, objs, extra, more=()):
    objs = list(objs) + list(more)
    info_num = None
    if extra:
        objs.append(extra[0])
        info_num = len(objs)
    out = bytearray(b"%PDF-1.7\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += str(i).encode() + b" 0 obj\n" + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 " + str(len(objs) + 1).encode() + b"\n0000000000 65535 f \n"
    for off in offsets:
        out += ("%010d 00000 n \n" % off).encode()
    trailer = b"<< /Size " + str(len(objs) + 1).encode() + b" /Root 1 0 R"
    if info_num:
        trailer += b" /Info " + str(info_num).encode() + b" 0 R"
    out += b"trailer\n" + trailer + b" >>\nstartxref\n" + str(xref).encode() + b"\n%%EOF\n"
    with open(path, "wb") as f:
        f.write(out)


def annotated(path):
    """Two annotations with appearance streams: one shown, one hidden (flag 2)."""
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Resources << /Font << /F1 5 0 R >> >>"
        b" /Contents 4 0 R /Annots [6 0 R 8 0 R] >>",
        b"<< /Length 0 >>\nstream\n\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Type /Annot /Subtype /Square /Rect [10 10 150 40] /F 4 /AP << /N 7 0 R >> >>",
    ]
    shown = b"BT /F1 12 Tf 5 10 Td (SHOWN) Tj ET"
    objs.append(b"<< /Type /XObject /Subtype /Form /BBox [0 0 140 30] /Resources << /Font << /F1 5 0 R >> >>"
                b" /Length " + str(len(shown)).encode() + b" >>\nstream\n" + shown + b"\nendstream")
    objs.append(b"<< /Type /Annot /Subtype /Square /Rect [10 100 150 130] /F 2 /AP << /N 9 0 R >> >>")
    hidden = b"BT /F1 12 Tf 5 10 Td (HIDDEN) Tj ET"
    objs.append(b"<< /Type /XObject /Subtype /Form /BBox [0 0 140 30] /Resources << /Font << /F1 5 0 R >> >>"
                b" /Length " + str(len(hidden)).encode() + b" >>\nstream\n" + hidden + b"\nendstream")
    write_objs(path, objs, [])


def actions(out):
    """A page whose document, page and links ask to run a program, run scripts and open file: and
    other addresses. The program they name, launch.sh beside it, leaves the file "launched" when run."""
    marker = os.path.join(out, "launched")
    program = os.path.join(out, "launch.sh")
    with open(program, "w") as f:
        f.write("#!/bin/sh\ntouch '" + marker + "'\n")
    os.chmod(program, 0o755)
    run = b"<< /S /Launch /F (" + program.encode() + b") /NewWindow true >>"
    script = b"<< /S /JavaScript /JS (app.launchURL\\('file:///etc/passwd'\\); this.exportDataObject\\({}\\);) >>"
    shown = b"BT /F1 12 Tf 20 250 Td (ACTIONS) Tj ET"
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R /OpenAction 6 0 R /Names << /JavaScript << /Names [(go) 7 0 R] >> >>"
        b" /AA << /WC " + run + b" >> >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Resources << /Font << /F1 5 0 R >> >>"
        b" /Contents 4 0 R /AA << /O " + run + b" /C " + script + b" >> /Annots [8 0 R 9 0 R 10 0 R] >>",
        b"<< /Length " + str(len(shown)).encode() + b" >>\nstream\n" + shown + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /S /Launch /F (" + program.encode() + b") /Next 7 0 R >>",
        script,
        b"<< /Type /Annot /Subtype /Link /Rect [0 0 200 100] /F 4 /A << /S /URI /URI (file:///etc/passwd) >> >>",
        b"<< /Type /Annot /Subtype /Link /Rect [0 100 200 200] /F 4 /A " + run + b" >>",
        b"<< /Type /Annot /Subtype /Link /Rect [0 200 200 300] /F 4"
        b" /A << /S /URI /URI (velorn://ext/install?id=acme.evil) /Next << /S /GoToR /F (/etc/passwd) >> >> >>",
    ]
    write_objs(os.path.join(out, "actions.pdf"), objs, [])


def declared_pages(path, count):
    """One real page under a page tree that declares `count`, with a cross-reference stream sized to
    match: a few hundred bytes."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count " + str(count).encode() + b" >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>"]
    out = bytearray(b"%PDF-1.7\n")
    rows = bytearray(b"\x00\x00\x00\x00\x00\xff")
    for i, body in enumerate(objs, 1):
        rows += b"\x01" + len(out).to_bytes(4, "big") + b"\x00"
        out += str(i).encode() + b" 0 obj\n" + body + b"\nendobj\n"
    xref = len(out)
    rows += b"\x01" + xref.to_bytes(4, "big") + b"\x00"
    data = zlib.compress(bytes(rows))
    out += (b"4 0 obj\n<< /Type /XRef /Size " + str(count + 1).encode() + b" /Index [0 5] /W [1 4 1] /Root 1 0 R"
            b" /Filter /FlateDecode /Length " + str(len(data)).encode() + b" >>\nstream\n" + data +
            b"\nendstream\nendobj\nstartxref\n" + str(xref).encode() + b"\n%%EOF\n")
    with open(path, "wb") as f:
        f.write(out)


def damaged(out):
    """One-page files with a damaged cross-reference: sizes and object numbers declared far past what
    the bytes hold, a /Prev that loops, a page tree that holds itself, stream lengths that lie."""
    plain = os.path.join(out, "plain.pdf")
    raw_pdf(plain, content=b"BT /F1 12 Tf 10 250 Td (Hi) Tj ET")
    with open(plain, "rb") as f:
        good = f.read()
    xref = good.index(b"xref")
    startxref = good.index(b"startxref")
    table = good[xref:good.index(b"trailer")]
    objects = good[:xref]
    end = b"trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + str(xref).encode() + b"\n%%EOF\n"
    files = {
        # Subsections and sizes of 30 million entries (a gigabyte of poppler's table).
        "xref-subsection.pdf": objects + b"xref\n0 30000000\n0000000000 65535 f \n" + end,
        "xref-tail.pdf": objects + table + b"30000000 1\n0000000000 00000 f \n" + end,
        "xref-size.pdf": good.replace(b"/Size 6", b"/Size 30000000"),
        # No usable table: the repair finds an object numbered 30 million.
        "repair-number.pdf": objects + b"30000000 0 obj\n1\nendobj\ntrailer\n<< /Size 6 /Root 1 0 R >>\n%%EOF\n",
        # Damage poppler repairs or refuses within its bounds.
        "prev-loop.pdf": good[:startxref].replace(b"/Root 1 0 R", b"/Root 1 0 R /Prev " + str(xref).encode()) +
        good[startxref:],
        "kids-loop.pdf": good.replace(b"/Kids [3 0 R]", b"/Kids [2 0 R 3 0 R]"),
        "length-long.pdf": good.replace(b"/Length 33", b"/Length 99999999"),
        "length-self.pdf": good.replace(b"/Length 33", b"/Length 4 0 R"),
    }
    assert b"/Length 33" in good
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    # A cross-reference stream sized past the bound, its /Index naming an entry there.
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] >>"]
    body = bytearray(b"%PDF-1.7\n")
    rows = bytearray(b"\x00\x00\x00\x00\x00\xff")
    for i, obj in enumerate(objs, 1):
        rows += b"\x01" + len(body).to_bytes(4, "big") + b"\x00"
        body += str(i).encode() + b" 0 obj\n" + obj + b"\nendobj\n"
    at = len(body)
    rows += b"\x01" + at.to_bytes(4, "big") + b"\x00" + b"\x00\x00\x00\x00\x00\x00"
    body += (b"4 0 obj\n<< /Type /XRef /Size 30000000 /Index [0 5 29999999 1] /W [1 4 1] /Root 1 0 R /Length " +
             str(len(rows)).encode() + b" >>\nstream\n" + bytes(rows) + b"\nendstream\nendobj\nstartxref\n" +
             str(at).encode() + b"\n%%EOF\n")
    with open(os.path.join(out, "xref-stream.pdf"), "wb") as f:
        f.write(body)


def main():
    out = sys.argv[1]
    c = canvas.Canvas(os.path.join(out, "text.pdf"), pagesize=A4)
    c.setTitle("Rapor 2024")
    c.setFont("Helvetica", 12)
    c.drawString(72, 720, "Hello world")
    c.drawString(72, 700, "Second line")
    c.showPage()
    c.setPageSize((300, 500))
    c.setPageRotation(90)
    c.drawString(20, 20, "turned")
    c.showPage()
    c.save()
    subprocess.run(["qpdf", "--encrypt", "gizli", "sahip", "256", "--", os.path.join(out, "text.pdf"),
                    os.path.join(out, "locked.pdf")], check=True)
    raw_pdf(os.path.join(out, "title-utf16.pdf"), title=b"\xfe\xff" + "Çizim ☃".encode("utf-16-be") + b"\xd8")
    raw_pdf(os.path.join(out, "title-utf8.pdf"), title="Başlık".encode())
    raw_pdf(os.path.join(out, "title-latin1.pdf"), title=b"Caf\xe9")
    raw_pdf(os.path.join(out, "title-blank.pdf"), title=b"   ")
    raw_pdf(os.path.join(out, "apart.pdf"), media="0 0 200 300", crop="300 300 400 400")
    raw_pdf(os.path.join(out, "huge.pdf"), media="0 0 10000 10000")
    raw_pdf(os.path.join(out, "wide.pdf"), media="0 0 1000000 1")
    annotated(os.path.join(out, "annotated.pdf"))
    actions(out)
    declared_pages(os.path.join(out, "declared-pages.pdf"), 2_000_000)
    damaged(out)
    # A few kilobytes that inflate to hundreds of megabytes of glyphs, one per line.
    raw_pdf(os.path.join(out, "endless-text.pdf"),
            content=b"BT /F1 12 Tf 14 TL 10 290 Td " + b"(A) ' " * 40_000_000 + b"ET", flate=True)


main()
