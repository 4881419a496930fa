#!/usr/bin/env python3
"""Writes the PPD of the printer family from its one description file.

usage: gen_ppd.py FAMILY.desc OUTPUT.ppd
The raster is rendered at the chosen resolution (the filter takes the print
mode's resolution from it and brings the image to the halftoner's 300 dpi),
in grey or RGB (the black cartridge or all four) and with the media code in
cupsMediaType.
"""
import sys


def parse(path):
    d = {"resolutions": [], "colours": [], "media": [], "pages": []}
    for raw in open(path, encoding="utf-8"):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        key, _, rest = line.partition(" ")
        words = rest.split()
        default = "default" in words
        words = [w for w in words if w != "default"]
        if key in ("manufacturer", "model", "margin"):
            d[key] = rest.strip()
        elif key == "resolution":
            d["resolutions"].append((int(words[0]), int(words[1]), default))
        elif key == "colour":
            d["colours"].append((words[0], words[1], int(words[2]), int(words[3]), default))
        elif key == "media":
            d["media"].append((words[0], int(words[1]), " ".join(words[2:]), default))
        elif key == "page":
            d["pages"].append((words[0], float(words[1]), float(words[2]), " ".join(words[3:]), default))
        else:
            sys.exit(f"gen_ppd: unknown entry '{key}' in {path}")
    return d


def default_of(items, name_index=0):
    chosen = [i for i in items if i[-1]]
    return (chosen or items)[0][name_index]


def ppd(d):
    model = d["model"]
    margin = float(d.get("margin", "18"))
    out = [
        '*PPD-Adobe: "4.3"',
        '*FormatVersion: "4.3"',
        '*FileVersion: "1.0"',
        '*LanguageVersion: English',
        '*LanguageEncoding: ISOLatin1',
        '*PCFileName: "QUILLON.PPD"',
        f'*Manufacturer: "{d["manufacturer"]}"',
        '*Product: "(K31)"',
        f'*ModelName: "{model}"',
        f'*ShortNickName: "{model}"',
        f'*NickName: "{model}, quillon raster"',
        '*PSVersion: "(3010.000) 0"',
        '*LanguageLevel: "3"',
        '*ColorDevice: True',
        '*DefaultColorSpace: RGB',
        '*FileSystem: False',
        '*Throughput: "4"',
        '*LandscapeOrientation: Plus90',
        '*TTRasterizer: Type42',
        f'*1284DeviceID: "MFG:{d["manufacturer"]};MDL:{model.split(" ", 1)[-1].split()[0]};CMD:QRC;CLS:PRINTER;"',
        '*cupsVersion: 2.4',
        '*cupsModelNumber: 0',
        '*cupsManualCopies: True',
        '*cupsFilter2: "application/vnd.cups-raster application/vnd.quillon-stream 50 rastertoquillon"',
        '',
        '*OpenUI *PageSize/Media Size: PickOne',
        '*OrderDependency: 10 AnySetup *PageSize',
        f'*DefaultPageSize: {default_of(d["pages"])}',
    ]
    for name, w, h, label, _ in d["pages"]:
        out.append(f'*PageSize {name}/{label}: "<</PageSize[{w:g} {h:g}]/ImagingBBox null>>setpagedevice"')
    out += ['*CloseUI: *PageSize', '',
            '*OpenUI *PageRegion: PickOne', '*OrderDependency: 10 AnySetup *PageRegion',
            f'*DefaultPageRegion: {default_of(d["pages"])}']
    for name, w, h, label, _ in d["pages"]:
        out.append(f'*PageRegion {name}/{label}: "<</PageSize[{w:g} {h:g}]/ImagingBBox null>>setpagedevice"')
    out += ['*CloseUI: *PageRegion', '', f'*DefaultImageableArea: {default_of(d["pages"])}']
    for name, w, h, label, _ in d["pages"]:
        out.append(f'*ImageableArea {name}/{label}: "{margin:g} {margin:g} {w - margin:g} {h - margin:g}"')
    out.append(f'*DefaultPaperDimension: {default_of(d["pages"])}')
    for name, w, h, label, _ in d["pages"]:
        out.append(f'*PaperDimension {name}/{label}: "{w:g} {h:g}"')
    out += ['', '*OpenUI *Resolution/Print Quality: PickOne', '*OrderDependency: 20 AnySetup *Resolution',
            f'*DefaultResolution: {default_of(d["resolutions"])}dpi']
    for dpi, selector, _ in d["resolutions"]:
        out.append(f'*Resolution {dpi}dpi/{dpi} dpi: "<</HWResolution[{dpi} {dpi}]>>setpagedevice"')
    out += ['*CloseUI: *Resolution', '',
            '*OpenUI *ColorModel/Color Mode: PickOne', '*OrderDependency: 20 AnySetup *ColorModel',
            f'*DefaultColorModel: {default_of(d["colours"])}']
    for name, label, cspace, cartridges, _ in d["colours"]:
        out.append(f'*ColorModel {name}/{label}: "<</cupsColorSpace {cspace}/cupsColorOrder 0/cupsBitsPerColor 8'
                   f'>>setpagedevice"')
    out += ['*CloseUI: *ColorModel', '',
            '*OpenUI *MediaType/Media Type: PickOne', '*OrderDependency: 20 AnySetup *MediaType',
            f'*DefaultMediaType: {default_of(d["media"])}']
    for name, code, label, _ in d["media"]:
        out.append(f'*MediaType {name}/{label}: "<</MediaType({name})/cupsMediaType {code}>>setpagedevice"')
    out += ['*CloseUI: *MediaType', '',
            '*DefaultFont: Courier', '*Font Courier: Standard "(1.05)" Standard ROM', '']
    return "\n".join(out)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    text = ppd(parse(sys.argv[1]))
    with open(sys.argv[2], "w", encoding="latin-1", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
