"""Merges the Tiny5 web-font subsets of one weight into the single TrueType file the plug-in embeds.

Usage: make_font.py PACKAGE_FILES_DIR OUTPUT.ttf

The subsets are cut from one font, so a glyph that several of them carry has the same name,
outline and metrics in each: the merge takes every glyph once, joins the character maps and keeps
the Latin subset's layout tables (which name only glyphs the merged font has).
"""

import sys
from pathlib import Path

from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable

SUBSETS = ["latin", "latin-ext", "greek", "cyrillic", "cyrillic-ext"]


def subset_path(folder, subset):
    return folder / f"tiny5-{subset}-400-normal.woff"


def add_missing_glyphs(merged, order, other):
    glyf, hmtx = merged["glyf"], merged["hmtx"]
    for name in other.getGlyphOrder():
        if name in glyf.glyphs:
            if hmtx.metrics[name][0] != other["hmtx"].metrics[name][0]:
                sys.exit(f"glyph {name} differs between subsets")
            continue
        glyph = other["glyf"][name]
        glyph.expand(other["glyf"])
        glyf.glyphs[name] = glyph
        hmtx.metrics[name] = other["hmtx"].metrics[name]
        order.append(name)


def unicode_map(font):
    return font.getBestCmap()


def write_cmap(merged, mapping):
    cmap = newTable("cmap")
    cmap.tableVersion = 0
    cmap.tables = []
    bmp = {code: name for code, name in mapping.items() if code <= 0xFFFF}
    for platform, encoding in ((0, 3), (3, 1)):
        table = CmapSubtable.newSubtable(4)
        table.platformID, table.platEncID, table.language = platform, encoding, 0
        table.cmap = dict(bmp)
        cmap.tables.append(table)
    if len(bmp) != len(mapping):
        for platform, encoding in ((0, 4), (3, 10)):
            table = CmapSubtable.newSubtable(12)
            table.platformID, table.platEncID, table.language = platform, encoding, 0
            table.cmap = dict(mapping)
            cmap.tables.append(table)
    merged["cmap"] = cmap


def main():
    folder, output = Path(sys.argv[1]), Path(sys.argv[2])
    merged = TTFont(subset_path(folder, SUBSETS[0]), recalcTimestamp=False)
    merged.flavor = None
    order = list(merged.getGlyphOrder())
    mapping = dict(unicode_map(merged))

    for subset in SUBSETS[1:]:
        other = TTFont(subset_path(folder, subset))
        add_missing_glyphs(merged, order, other)
        for code, name in unicode_map(other).items():
            mapping.setdefault(code, name)

    merged.setGlyphOrder(order)
    merged["glyf"].glyphOrder = order
    write_cmap(merged, mapping)
    os2 = merged["OS/2"]
    os2.recalcUnicodeRanges(merged)
    os2.updateFirstAndLastCharIndex(merged)
    merged.save(output)
    print(f"{output}: {len(order)} glyphs, {len(mapping)} characters")


if __name__ == "__main__":
    main()
