#!/usr/bin/python3
"""Draws the virtual ID card's holder photo and writes it as a baseline JPEG.

Run once by hand (needs Debian's python3-pil); the result, photo.jpg, is committed and embedded
into orva-vcard at build time. The card's photo area holds 5,100 bytes, so the quality is lowered
step by step until the file fits below TARGET_MAX bytes.
"""
import io
import pathlib
import random

from PIL import Image, ImageDraw, ImageFilter

WIDTH, HEIGHT = 120, 150  # a portrait like the card's own photo
TARGET_MAX = 5000
OUT = pathlib.Path(__file__).with_name("photo.jpg")


def draw() -> Image.Image:
    rng = random.Random(7)
    img = Image.new("RGB", (WIDTH, HEIGHT), (196, 214, 232))
    d = ImageDraw.Draw(img)
    # A soft background gradient.
    for y in range(HEIGHT):
        shade = 232 - y // 3
        d.line([(0, y), (WIDTH, y)], fill=(shade - 36, shade - 18, shade))
    # Shoulders and shirt collar.
    d.ellipse([8, 108, 112, 200], fill=(38, 52, 86))
    d.polygon([(48, 112), (60, 132), (72, 112)], fill=(236, 236, 240))
    # Neck, face, ears, hair.
    d.rectangle([50, 88, 70, 114], fill=(214, 168, 132))
    d.ellipse([28, 66, 40, 90], fill=(206, 160, 124))
    d.ellipse([80, 66, 92, 90], fill=(206, 160, 124))
    d.ellipse([34, 30, 86, 104], fill=(222, 178, 142))
    d.chord([32, 22, 88, 76], 180, 360, fill=(30, 24, 22))
    # Eyes, brows, nose, mouth.
    for x in (46, 66):
        d.ellipse([x, 60, x + 8, 66], fill=(250, 250, 250))
        d.ellipse([x + 2, 61, x + 6, 65], fill=(40, 30, 26))
        d.line([(x - 1, 55), (x + 9, 54)], fill=(40, 30, 26), width=2)
    d.line([(60, 66), (57, 80), (61, 81)], fill=(170, 122, 96), width=2)
    d.arc([50, 82, 70, 94], 20, 160, fill=(150, 70, 70), width=2)
    # A little sensor noise, as a scanned photo has.
    px = img.load()
    for _ in range(1500):
        x, y = rng.randrange(WIDTH), rng.randrange(HEIGHT)
        r, g, b = px[x, y]
        n = rng.randint(-14, 14)
        px[x, y] = (max(0, min(255, r + n)), max(0, min(255, g + n)), max(0, min(255, b + n)))
    return img.filter(ImageFilter.SMOOTH)


def main() -> None:
    img = draw()
    for quality in range(95, 10, -1):
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=quality, optimize=True)
        data = buf.getvalue()
        if len(data) <= TARGET_MAX:
            OUT.write_bytes(data)
            print(f"{OUT.name}: {len(data)} bytes at quality {quality}")
            return
    raise SystemExit("photo does not fit the card's photo area")


if __name__ == "__main__":
    main()
