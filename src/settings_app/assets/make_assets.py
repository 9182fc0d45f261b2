#!/usr/bin/python3
"""Draws the settings window's artwork: logo.png (the header image) and app.ico (the window icon).

Run once by hand (needs Debian's python3-pil); both results are committed and copied beside
orva-settings at build time. The logo is drawn at its display size (150 x 50 at 96 dpi) so the
window never has to scale it; the icon holds the seven usual sizes, 16 to 256 pixels.
"""
import pathlib

from PIL import Image, ImageDraw, ImageFont

HERE = pathlib.Path(__file__).parent
TEAL = (18, 122, 128)
GREEN = (31, 184, 112)
WHITE = (255, 255, 255)
BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]


def font(size: int) -> ImageFont.ImageFont:
    try:
        return ImageFont.truetype(BOLD, size)
    except OSError:
        return ImageFont.load_default()


def card_mark(size: int) -> Image.Image:
    """A rounded tile with an ID card on it and a green chip: the program's mark."""
    scale = 4  # drawn large and reduced, for smooth edges
    s = size * scale
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([0, 0, s - 1, s - 1], radius=s // 5, fill=TEAL)
    # the card
    cx0, cy0, cx1, cy1 = s * 0.16, s * 0.28, s * 0.84, s * 0.72
    d.rounded_rectangle([cx0, cy0, cx1, cy1], radius=s // 16, fill=WHITE)
    # its chip
    d.rounded_rectangle([s * 0.24, s * 0.40, s * 0.40, s * 0.56], radius=s // 40, fill=GREEN)
    # its text lines
    for i, y in enumerate((0.40, 0.50, 0.60)):
        x1 = s * (0.76 if i < 2 else 0.64)
        d.rounded_rectangle([s * 0.46, s * y, x1, s * (y + 0.05)], radius=s // 80, fill=TEAL)
    return img.resize((size, size), Image.LANCZOS)


def logo() -> Image.Image:
    img = Image.new("RGBA", (150, 50), (0, 0, 0, 0))
    img.alpha_composite(card_mark(44), (2, 3))
    d = ImageDraw.Draw(img)
    d.text((54, 4), "ORVA", font=font(22), fill=TEAL)
    d.text((55, 31), "card reader", font=font(11), fill=(107, 107, 107))
    return img


def main() -> None:
    logo().save(HERE / "logo.png", optimize=True)
    big = card_mark(256)
    big.save(HERE / "app.ico", sizes=[(n, n) for n in ICON_SIZES])


if __name__ == "__main__":
    main()
