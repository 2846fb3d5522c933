"""Writes a 100-page A4 PDF of text and images (the PDF render benchmark's input) to argv[1]."""

import io
import random
import sys

from PIL import Image
from reportlab.lib.pagesizes import A4
from reportlab.lib.utils import ImageReader
from reportlab.pdfgen import canvas

rng = random.Random(7)
pixels = bytes(rng.randrange(256) for _ in range(320 * 200 * 3))
photo = io.BytesIO()
Image.frombytes("RGB", (320, 200), pixels).resize((640, 400)).save(photo, "JPEG", quality=85)
photo.seek(0)
image = ImageReader(photo)
words = "velorn belge sayfa metin görüntü çizim rapor satır paragraf örnek".split()

c = canvas.Canvas(sys.argv[1], pagesize=A4)
for page in range(100):
    c.setFont("Helvetica-Bold", 18)
    c.drawString(56, 800, f"Sayfa {page + 1}")
    c.setFont("Helvetica", 10)
    y = 770
    for _ in range(28):
        c.drawString(56, y, " ".join(rng.choice(words) for _ in range(14)))
        y -= 14
    c.drawImage(image, 56, 60, width=480, height=300)
    c.showPage()
c.save()
