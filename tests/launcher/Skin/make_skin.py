#!/usr/bin/env python3
"""Draws the sample game's launcher skin and packs it as SkinLauncher.tnk with the project's
archive tool.

    make_skin.py WALKTHROUGH OUT_ARCHIVE

Every picture is drawn here: flat panels, bevels and gradients that show at a glance which state
or part of a control is on screen. PNG and BMP files are written by this script, JPEG files by
cjpeg (libjpeg-turbo) from a PPM picture. Every picture with words is drawn once in English under
its bare name and once per locale of the launcher under "<locale>/<name>"; words the 5 x 7
capitals lack are drawn with a real font through Pillow.
"""
import multiprocessing
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image, ImageDraw, ImageFont

MAGENTA = (255, 0, 255, 255)
CLEAR = (0, 0, 0, 0)

# 5 x 7 capitals for the captions of the buttons and titles.
FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "J": ["00111", "00010", "00010", "00010", "00010", "10010", "01100"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "W": ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    "Z": ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
    "-": ["00000", "00000", "00000", "11111", "00000", "00000", "00000"],
    " ": ["00000"] * 7,
}

LATIN_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf"
CJK_FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
FONT_MARGIN = 5  # clear of the buttons' bevels on either side
DOTTED = True  # the 5 x 7 capitals while the English pictures are drawn


class Canvas:
    def __init__(self, width, height, fill=CLEAR):
        self.width, self.height = width, height
        self.pixels = [list(fill) for _ in range(width * height)]

    def put(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y * self.width + x] = list(colour)

    def rect(self, left, top, right, bottom, colour):
        for y in range(max(top, 0), min(bottom, self.height)):
            for x in range(max(left, 0), min(right, self.width)):
                self.pixels[y * self.width + x] = list(colour)

    def frame(self, left, top, right, bottom, colour):
        self.rect(left, top, right, top + 1, colour)
        self.rect(left, bottom - 1, right, bottom, colour)
        self.rect(left, top, left + 1, bottom, colour)
        self.rect(right - 1, top, right, bottom, colour)

    def gradient(self, left, top, right, bottom, start, end):
        span = max(bottom - top - 1, 1)
        for y in range(top, bottom):
            t = (y - top) / span
            colour = tuple(round(a + (b - a) * t) for a, b in zip(start, end))
            self.rect(left, y, right, y + 1, colour)

    def polygon(self, points, colour):
        for y in range(self.height):
            cy = y + 0.5
            crossings = []
            for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]):
                if (y0 <= cy < y1) or (y1 <= cy < y0):
                    crossings.append(x0 + (cy - y0) * (x1 - x0) / (y1 - y0))
            crossings.sort()
            for a, b in zip(crossings[::2], crossings[1::2]):
                self.rect(int(round(a)), y, int(round(b)), y + 1, colour)

    def bevel(self, left, top, right, bottom, face, light, dark):
        self.rect(left, top, right, bottom, face)
        self.rect(left, top, right, top + 2, light)
        self.rect(left, top, left + 2, bottom, light)
        self.rect(left, bottom - 2, right, bottom, dark)
        self.rect(right - 2, top, right, bottom, dark)

    # The text centred in the box (the whole picture when none is given), made smaller until it
    # fits: the English words in the 5 x 7 capitals, each dot scale pixels, the other languages'
    # in a real font of about the same letter height (one look in all of a language's pictures).
    def caption(self, text, colour, scale=2, box=None):
        box = box or (0, 0, self.width, self.height)
        if DOTTED and all(letter in FONT for letter in text):
            self.dotted_caption(text, colour, scale, box)
        else:
            self.font_caption(text, colour, scale, box)

    def dotted_caption(self, text, colour, scale, box):
        left, top, right, bottom = box
        while scale > 1 and (len(text) * 6 - 1) * scale > right - left - 4:
            scale -= 1
        width, height = (len(text) * 6 - 1) * scale, 7 * scale
        if width > right - left - 4 or height > bottom - top:
            raise ValueError("%r does not fit in %d x %d" % (text, right - left, bottom - top))
        x0, y0 = left + (right - left - width) // 2, top + (bottom - top - height) // 2
        for i, letter in enumerate(text):
            for row, bits in enumerate(FONT[letter]):
                for column, bit in enumerate(bits):
                    if bit == "1":
                        x, y = x0 + (i * 6 + column) * scale, y0 + row * scale
                        self.rect(x, y, x + scale, y + scale, colour)

    def font_caption(self, text, colour, scale, box):
        left, top, right, bottom = box
        width, height = right - left, bottom - top
        cjk = any(ord(letter) >= 0x2E80 for letter in text)
        # DejaVu's capitals are 0.73 of its size; the CJK signs need more pixels to be read.
        size = 12 * scale if cjk else round(7 * scale / 0.73)
        while size >= 8:
            font = ImageFont.truetype(CJK_FONT if cjk else LATIN_FONT, size)
            ink = font.getbbox(text)
            # Latin and Cyrillic words sit on their capitals' band, accents above it.
            band = ink if cjk else font.getbbox("H")
            x = (width - (ink[2] - ink[0])) // 2 - ink[0]
            y = (height - (band[3] - band[1])) // 2 - band[1]
            if ink[2] - ink[0] <= width - 2 * FONT_MARGIN and y + ink[1] >= 2 and y + ink[3] <= height - 2:
                break
            size -= 1
        else:
            raise ValueError("%r does not fit in %d x %d" % (text, width, height))
        mask = Image.new("L", (width, height), 0)
        ImageDraw.Draw(mask).text((x, y), text, fill=255, font=font)
        for my in range(height):
            for mx in range(width):
                cover = mask.getpixel((mx, my)) / 255
                if cover and 0 <= left + mx < self.width and 0 <= top + my < self.height:
                    i = (top + my) * self.width + left + mx
                    self.pixels[i] = [round(c + (ink - c) * cover) for c, ink in zip(self.pixels[i], colour)]

    def cut_corners(self, cut, colour):
        for i in range(cut):
            for x in range(cut - i):
                for px, py in ((x, i), (self.width - 1 - x, i), (x, self.height - 1 - i),
                               (self.width - 1 - x, self.height - 1 - i)):
                    self.put(px, py, colour)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, canvas, alpha):
    rows = bytearray()
    for y in range(canvas.height):
        rows.append(0)
        for px in canvas.pixels[y * canvas.width:(y + 1) * canvas.width]:
            rows.extend(px if alpha else px[:3])
    header = struct.pack(">IIBBBBB", canvas.width, canvas.height, 8, 6 if alpha else 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def write_bmp(path, canvas, bits):
    """24 bits (B, G, R) or 16 bits (x-5-5-5), bottom-up rows padded to 4 bytes."""
    row_bytes = (canvas.width * bits // 8 + 3) & ~3
    data = bytearray()
    for y in reversed(range(canvas.height)):
        row = bytearray()
        for r, g, b, _ in canvas.pixels[y * canvas.width:(y + 1) * canvas.width]:
            if bits == 24:
                row.extend((b, g, r))
            else:
                row.extend(struct.pack("<H", ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)))
        data.extend(row + bytes(row_bytes - len(row)))
    info = struct.pack("<IiiHHIIiiII", 40, canvas.width, canvas.height, 1, bits, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(b"BM" + struct.pack("<IHHI", 14 + len(info) + len(data), 0, 0, 14 + len(info)) + info + data)


def write_jpeg(path, canvas):
    ppm = path + ".ppm"
    with open(ppm, "wb") as out:
        out.write(b"P6 %d %d 255\n" % (canvas.width, canvas.height))
        out.write(bytes(c for px in canvas.pixels for c in px[:3]))
    subprocess.run(["cjpeg", "-quality", "95", "-sample", "1x1", "-outfile", path, ppm], check=True)
    os.remove(ppm)


# The large message box's shape (its page region) and the small box's inside the same picture.
BOX_OUTLINE = [(88, 43), (571, 43), (581, 53), (581, 387), (559, 410), (59, 410), (43, 395), (43, 88)]
PANEL = (14, 38, 60, 255)
PANEL_EDGE = (60, 110, 150, 255)


def message_back():
    canvas = Canvas(625, 454, (8, 12, 18, 255))
    canvas.polygon([(x - 2, y - 2) for x, y in BOX_OUTLINE], PANEL_EDGE)
    canvas.polygon(BOX_OUTLINE, PANEL)
    canvas.gradient(90, 46, 570, 110, (30, 62, 96, 255), PANEL)
    canvas.rect(20, 20, 605, 24, PANEL_EDGE)  # the small box's top edge
    return canvas


def message_mask():
    """Black where the small box shows, white around it."""
    canvas = Canvas(625, 454, (255, 255, 255, 255))
    canvas.rect(20, 20, 605, 434, (0, 0, 0, 255))
    for corner in range(6):
        for x, y in ((20 + corner, 20), (604 - corner, 20), (20 + corner, 433), (604 - corner, 433)):
            canvas.rect(x, y if y < 100 else y - (5 - corner), x + 1, y + (5 - corner) if y < 100 else y + 1,
                        (255, 255, 255, 255))
    return canvas


def wide_button(face, light, dark, ink, label, key=MAGENTA, width=190, height=38, scale=None):
    canvas = Canvas(width, height, key)
    canvas.bevel(3, 3, width - 3, height - 3, face, light, dark)
    canvas.caption(label, ink, scale or (3 if height >= 50 else 2))
    return canvas


STATES = {
    "off": ((40, 80, 120, 255), (90, 140, 190, 255), (10, 30, 50, 255), (220, 220, 220, 255)),
    "over": ((60, 120, 170, 255), (130, 190, 240, 255), (20, 50, 80, 255), (255, 255, 255, 255)),
    "down": ((20, 50, 80, 255), (10, 30, 50, 255), (90, 140, 190, 255), (200, 200, 120, 255)),
    "normal": ((40, 80, 120, 255), (90, 140, 190, 255), (10, 30, 50, 255), (220, 220, 220, 255)),
    "disabled": ((70, 70, 70, 255), (110, 110, 110, 255), (40, 40, 40, 255), (140, 140, 140, 255)),
}


def digit(value):
    """A seven-segment digit in amber with soft (alpha) edges."""
    segments = {0: "abcdef", 1: "bc", 2: "abged", 3: "abgcd", 4: "fgbc", 5: "afgcd", 6: "afgedc", 7: "abc",
                8: "abcdefg", 9: "abcdfg"}[value]
    canvas = Canvas(10, 16)
    bars = {"a": (2, 1, 8, 3), "g": (2, 7, 8, 9), "d": (2, 13, 8, 15), "f": (1, 2, 3, 8), "b": (7, 2, 9, 8),
            "e": (1, 8, 3, 14), "c": (7, 8, 9, 14)}
    for s in segments:
        left, top, right, bottom = bars[s]
        canvas.rect(left, top, right, bottom, (255, 190, 40, 255))
    for i, px in enumerate(canvas.pixels):
        if px[3] == 0:
            x, y = i % 10, i // 10
            if any(0 <= xx < 10 and canvas.pixels[y * 10 + xx][3] == 255 for xx in (x - 1, x + 1)):
                canvas.pixels[i] = [128, 95, 20, 128]  # premultiplied half amber
    return canvas


def percentage():
    canvas = Canvas(12, 16)
    canvas.rect(1, 1, 4, 4, (255, 190, 40, 255))
    canvas.rect(8, 12, 11, 15, (255, 190, 40, 255))
    for i in range(12):
        canvas.rect(10 - i * 10 // 12, 1 + i, 12 - i * 10 // 12, 2 + i, (255, 190, 40, 255))
    return canvas


# The launcher's locales; the English ones keep the English words.
LOCALES = ("enUS", "deDE", "enGB", "esES", "esMX", "enSG", "frFR", "itIT", "jaJP", "koKR", "plPL", "ptBR", "ruRU",
           "zhCN", "zhTW", "enCN", "enTW")
LANGUAGES = ("deDE", "esES", "esMX", "frFR", "itIT", "jaJP", "koKR", "plPL", "ptBR", "ruRU", "zhCN", "zhTW")

# The words of the pictures, in the order of LANGUAGES.
WORDS = {
    "OK": ("OK", "ACEPTAR", "ACEPTAR", "OK", "OK", "OK", "확인", "OK", "OK", "ОК", "确定", "確定"),
    "YES": ("JA", "SÍ", "SÍ", "OUI", "SÌ", "はい", "예", "TAK", "SIM", "ДА", "是", "是"),
    "NO": ("NEIN", "NO", "NO", "NON", "NO", "いいえ", "아니요", "NIE", "NÃO", "НЕТ", "否", "否"),
    "PATCH ABORTED": ("PATCH ABGEBROCHEN", "PARCHE CANCELADO", "PARCHE CANCELADO", "CORRECTIF INTERROMPU",
                      "PATCH INTERROTTA", "パッチ中止", "패치 중단", "ŁATKA PRZERWANA", "PATCH INTERROMPIDO",
                      "ПАТЧ ПРЕРВАН", "补丁已中止", "修補檔已中止"),
    "VIDEO DRIVER": ("GRAFIKTREIBER", "CONTROLADOR DE VÍDEO", "CONTROLADOR DE VIDEO", "PILOTE VIDÉO",
                     "DRIVER VIDEO", "ビデオドライバー", "비디오 드라이버", "STEROWNIK GRAFIKI", "DRIVER DE VÍDEO",
                     "ВИДЕОДРАЙВЕР", "显卡驱动程序", "顯示卡驅動程式"),
    "PLAY": ("SPIELEN", "JUGAR", "JUGAR", "JOUER", "GIOCA", "プレイ", "게임 시작", "GRAJ", "JOGAR", "ИГРАТЬ",
             "开始游戏", "開始遊戲"),
    "OPTIONS": ("OPTIONEN", "OPCIONES", "OPCIONES", "OPTIONS", "OPZIONI", "オプション", "옵션", "OPCJE", "OPÇÕES",
                "НАСТРОЙКИ", "选项", "選項"),
    "SUPPORT": ("SUPPORT", "SOPORTE", "SOPORTE", "ASSISTANCE", "ASSISTENZA", "サポート", "고객 지원", "POMOC",
                "SUPORTE", "ПОДДЕРЖКА", "客服支持", "客服支援"),
    "DOWNLOADER": ("DOWNLOADER", "DESCARGAS", "DESCARGAS", "TÉLÉCHARGEMENT", "DOWNLOAD", "ダウンローダー", "다운로더",
                   "POBIERANIE", "DOWNLOADS", "ЗАГРУЗКА", "下载器", "下載器"),
    "UPDATER": ("AKTUALISIERUNG", "ACTUALIZADOR", "ACTUALIZADOR", "MISE À JOUR", "AGGIORNAMENTO", "アップデーター",
                "업데이터", "AKTUALIZACJA", "ATUALIZADOR", "ОБНОВЛЕНИЕ", "更新程序", "更新程式"),
    "NOTES": ("INFOS", "NOTAS", "NOTAS", "NOTES", "NOTE", "ノート", "노트", "INFO", "NOTAS", "ИНФО", "说明", "說明"),
    "UPDATING": ("AKTUALISIERUNG", "ACTUALIZANDO", "ACTUALIZANDO", "MISE À JOUR", "AGGIORNAMENTO", "アップデート中",
                 "업데이트 중", "AKTUALIZACJA", "ATUALIZANDO", "ОБНОВЛЕНИЕ", "正在更新", "正在更新"),
    "READY TO PLAY": ("SPIELBEREIT", "LISTO PARA JUGAR", "LISTO PARA JUGAR", "PRÊT À JOUER", "PRONTO PER GIOCARE",
                      "プレイ準備完了", "게임 준비 완료", "GOTOWE DO GRY", "PRONTO PARA JOGAR", "ГОТОВО К ИГРЕ",
                      "准备就绪", "準備就緒"),
    "DOWNLOAD PREFERENCES": ("DOWNLOAD-EINSTELLUNGEN", "PREFERENCIAS DE DESCARGA", "PREFERENCIAS DE DESCARGA",
                             "PRÉFÉRENCES DE TÉLÉCHARGEMENT", "PREFERENZE DI DOWNLOAD", "ダウンロード設定", "다운로드 설정",
                             "USTAWIENIA POBIERANIA", "PREFERÊNCIAS DE DOWNLOAD", "НАСТРОЙКИ ЗАГРУЗКИ", "下载设置",
                             "下載設定"),
    "GAME PREFERENCES": ("SPIELEINSTELLUNGEN", "PREFERENCIAS DEL JUEGO", "PREFERENCIAS DEL JUEGO",
                         "PRÉFÉRENCES DU JEU", "PREFERENZE DI GIOCO", "ゲーム設定", "게임 설정", "USTAWIENIA GRY",
                         "PREFERÊNCIAS DO JOGO", "НАСТРОЙКИ ИГРЫ", "游戏设置", "遊戲設定"),
    "HELP": ("HILFE", "AYUDA", "AYUDA", "AIDE", "AIUTO", "ヘルプ", "도움말", "POMOC", "AJUDA", "ПОМОЩЬ", "帮助", "幫助"),
    "SYSTEM INFORMATION": ("SYSTEMINFORMATIONEN", "INFORMACIÓN DEL SISTEMA", "INFORMACIÓN DEL SISTEMA",
                           "INFORMATIONS SYSTÈME", "INFORMAZIONI DI SISTEMA", "システム情報", "시스템 정보",
                           "INFORMACJE O SYSTEMIE", "INFORMAÇÕES DO SISTEMA", "СВЕДЕНИЯ О СИСТЕМЕ", "系统信息",
                           "系統資訊"),
    "COMMUNITY": ("COMMUNITY", "COMUNIDAD", "COMUNIDAD", "COMMUNAUTÉ", "COMMUNITY", "コミュニティ", "커뮤니티",
                  "SPOŁECZNOŚĆ", "COMUNIDADE", "СООБЩЕСТВО", "社区", "社群"),
    "FORUMS": ("FOREN", "FOROS", "FOROS", "FORUMS", "FORUM", "フォーラム", "포럼", "FORUM", "FÓRUNS", "ФОРУМЫ", "论坛",
               "論壇"),
    "HALVORIX STORE": ("HALVORIX-SHOP", "TIENDA HALVORIX", "TIENDA HALVORIX", "BOUTIQUE HALVORIX",
                       "NEGOZIO HALVORIX", "HALVORIXストア", "HALVORIX 스토어", "SKLEP HALVORIX", "LOJA HALVORIX",
                       "МАГАЗИН HALVORIX", "HALVORIX 商店", "HALVORIX 商店"),
    "TECHNICAL SUPPORT": ("TECHNISCHER SUPPORT", "SOPORTE TÉCNICO", "SOPORTE TÉCNICO", "ASSISTANCE TECHNIQUE",
                          "ASSISTENZA TECNICA", "テクニカルサポート", "기술 지원", "POMOC TECHNICZNA", "SUPORTE TÉCNICO",
                          "ТЕХПОДДЕРЖКА", "技术支持", "技術支援"),
    "PARENTAL CONTROLS": ("JUGENDSCHUTZ", "CONTROL PARENTAL", "CONTROL PARENTAL", "CONTRÔLE PARENTAL",
                          "CONTROLLO PARENTALE", "ペアレンタルコントロール", "자녀 보호 설정", "KONTROLA RODZICIELSKA",
                          "CONTROLE DOS PAIS", "РОДИТЕЛЬСКИЙ КОНТРОЛЬ", "家长控制", "家長監護"),
    "REPAIR THE GAME": ("SPIEL REPARIEREN", "REPARAR EL JUEGO", "REPARAR EL JUEGO", "RÉPARER LE JEU",
                        "RIPARA IL GIOCO", "ゲームを修復", "게임 복구", "NAPRAW GRĘ", "REPARAR O JOGO",
                        "ВОССТАНОВИТЬ ИГРУ", "修复游戏", "修復遊戲"),
    "CANCEL": ("ABBRECHEN", "CANCELAR", "CANCELAR", "ANNULER", "ANNULLA", "キャンセル", "취소", "ANULUJ", "CANCELAR",
               "ОТМЕНА", "取消", "取消"),
    "RESTORE": ("ZURÜCKSETZEN", "RESTABLECER", "RESTABLECER", "RÉTABLIR", "RIPRISTINA", "初期設定に戻す", "기본값 복원",
                "PRZYWRÓĆ", "RESTAURAR", "СБРОСИТЬ", "恢复默认", "還原預設"),
}


def words(label, locale):
    if locale not in LANGUAGES:
        return label
    return WORDS[label][LANGUAGES.index(locale)]


def build(folder, locale=None):
    """The pictures without words, or with locale None the English pictures under their bare names
    and with a locale that locale's under "<locale>/<name>"."""
    def path(name):
        full = os.path.join(folder, locale or "", name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        return full

    global DOTTED
    DOTTED = locale not in LANGUAGES
    if locale is None:
        plain_pictures(path)
    worded_pictures(path, lambda label: words(label, locale))


def plain_pictures(path):
    # Message boxes.
    write_png(path("global/error_back.png"), message_back(), alpha=False)
    write_bmp(path("global/error_back.bmp"), message_mask(), 16)
    write_jpeg(path("messagebox_bg_org.jpg"), message_back())
    for name, mark in (("icon_exclamation.bmp", "!"), ("icon_question.bmp", "?")):
        icon = Canvas(32, 32, (0, 255, 0, 255))
        icon.polygon([(16, 2), (30, 29), (2, 29)] if mark == "!" else [(4, 4), (28, 4), (28, 28), (4, 28)],
                     (230, 170, 30, 255))
        icon.rect(14, 10, 18, 21, (20, 20, 20, 255))
        icon.rect(14, 23, 18, 26, (20, 20, 20, 255))
        write_bmp(path(name), icon, 24)

    # Widgets.
    check = Canvas(16, 16)
    check.polygon([(2, 8), (6, 12), (14, 3), (15, 5), (6, 15), (1, 10)], (240, 240, 240, 255))
    write_png(path("check_on.png"), check, alpha=True)
    check.polygon([(2, 8), (6, 12), (14, 3), (15, 5), (6, 15), (1, 10)], (120, 120, 120, 255))
    write_png(path("check_off.png"), check, alpha=True)
    box = Canvas(16, 16)
    box.frame(0, 0, 16, 16, (150, 160, 170, 255))
    write_png(path("check_box.png"), box, alpha=True)
    for state, (face, light, dark, _) in (("normal", STATES["off"]), ("over", STATES["over"]),
                                          ("down", STATES["down"])):
        arrow = Canvas(15, 15, MAGENTA)
        arrow.bevel(0, 0, 15, 15, face, light, dark)
        arrow.polygon([(4, 5), (11, 5), (7.5, 10)], (230, 230, 230, 255))
        write_bmp(path("dropdown_btn_%s.bmp" % state), arrow, 24)
    key = (0, 255, 255, 255)
    empty = Canvas(518, 38, MAGENTA)
    empty.bevel(4, 4, 514, 34, (25, 25, 30, 255), (10, 10, 12, 255), (60, 60, 70, 255))
    write_png(path("element_progressbarempty.png"), empty, alpha=False)
    full = Canvas(518, 38, MAGENTA)
    full.gradient(9, 9, 509, 29, (255, 200, 60, 255), (170, 90, 10, 255))
    full.put(9, 9, key)  # the bar's top-left pixel is the key colour
    write_png(path("element_progressbarfull.png"), full, alpha=False)
    thumb = Canvas(13, 17, MAGENTA)
    thumb.bevel(1, 0, 12, 17, (200, 200, 210, 255), (255, 255, 255, 255), (90, 90, 100, 255))
    write_png(path("slider_thumb.png"), thumb, alpha=False)
    track = Canvas(200, 7, MAGENTA)
    track.bevel(0, 1, 200, 6, (40, 40, 45, 255), (15, 15, 15, 255), (90, 90, 90, 255))
    write_png(path("slider_track.png"), track, alpha=False)
    fill = Canvas(200, 7, MAGENTA)
    fill.gradient(0, 1, 200, 6, (120, 200, 255, 255), (30, 90, 170, 255))
    write_png(path("slider_fill.png"), fill, alpha=False)
    for value in range(10):
        write_png(path("global/%d.png" % value), digit(value), alpha=True)
    write_png(path("global/percentage.png"), percentage(), alpha=True)
    label_back = Canvas(300, 60)
    label_back.gradient(0, 0, 300, 60, (30, 34, 40, 255), (60, 66, 80, 255))
    write_png(path("label_back.png"), label_back, alpha=False)

    # The main window's pictures, at the window's layout: 750 x 464 (the dim overlay's outline),
    # the top band 56 high, the notes at (16, 60)-(734, 298), the progress panel at
    # (16, 304)-(734, 452).
    frame = Canvas(750, 464)
    outline = [(0, 8), (8, 0), (742, 0), (750, 8), (750, 456), (742, 464), (8, 464), (0, 456)]
    frame.polygon(outline, (70, 74, 82, 255))
    frame.polygon([(x + (4 if x < 375 else -4), y + (4 if y < 232 else -4)) for x, y in outline],
                  (18, 20, 24, 255))
    write_png(path("background_frame.png"), frame, alpha=True)
    top = Canvas(750, 56)
    top.gradient(0, 0, 750, 56, (30, 50, 80, 255), (10, 14, 20, 255))
    write_jpeg(path("window_bg_top.jpg"), top)
    panel = Canvas(718, 148)
    panel.gradient(0, 0, 718, 148, (22, 26, 32, 255), (12, 14, 18, 255))
    write_jpeg(path("downloading_bg.jpg"), panel)
    web = Canvas(718, 238, (235, 235, 230, 255))
    write_jpeg(path("web_bg.jpg"), web)
    symbols = {"close": [[(4, 4), (14, 13), (13, 14), (3, 5)], [(13, 3), (14, 4), (4, 14), (3, 13)]],
               "min": [[(4, 11), (14, 11), (14, 13), (4, 13)]]}
    for name, shapes in symbols.items():
        for state in ("off", "over", "down"):
            face, light, dark, text = STATES[state]
            small = Canvas(18, 17)
            small.bevel(0, 0, 18, 17, face, light, dark)
            for shape in shapes:
                small.polygon(shape, text)
            small.cut_corners(2, CLEAR)
            write_png(path("global/btn_%s_%s.png" % (name, state)), small, alpha=True)
    plain_page_pictures(path)


def worded_pictures(path, say):
    """The pictures with words in them, the words as say gives them."""
    for answer in ("OK", "YES", "NO"):
        label = say(answer)
        for state in ("off", "over", "down"):
            face, light, dark, text = STATES[state]
            write_png(path("btn_%s_%s.png" % (answer.lower(), state)),
                      wide_button(face, light, dark, text, label, key=CLEAR), alpha=True)
        for state in ("normal", "over", "down", "disabled"):
            face, light, dark, text = STATES[state]
            button = wide_button(face, light, dark, text, label, key=(0, 0, 0, 255), width=89, height=36)
            button.cut_corners(5, (0, 0, 0, 255))
            write_jpeg(path("btn_%s_%s.jpg" % (answer.lower(), state)), button)
    for name, label in (("text_patchaborted.png", "PATCH ABORTED"), ("text_videodriver.png", "VIDEO DRIVER")):
        write_png(path(name), title_picture(say(label), 300, 40), alpha=False)

    # The main window's buttons, each at the size its place in the window has; the tool buttons
    # of the progress panel share one letter size, the one that the narrowest fits.
    for stem, label, width, height, scale in (("play", "PLAY", 144, 56, None), ("options", "OPTIONS", 96, 28, None),
                                              ("support", "SUPPORT", 96, 28, None),
                                              ("downloader", "DOWNLOADER", 125, 35, 1),
                                              ("updater", "UPDATER", 125, 35, 1), ("notes", "NOTES", 42, 35, 1)):
        for state in ("off", "over", "down", "disabled"):
            face, light, dark, text = STATES[state]
            write_png(path("btn_%s_%s.png" % (stem, state)),
                      wide_button(face, light, dark, text, say(label), key=CLEAR, width=width, height=height,
                                  scale=scale), alpha=True)
    for name, label in (("text_updating.png", "UPDATING"), ("text_done.png", "READY TO PLAY")):
        caption = Canvas(240, 28)
        caption.caption(say(label), (242, 193, 78, 255), 3)
        write_png(path(name), caption, alpha=True)
    for name, label in (("title_downloaderpref.jpg", "DOWNLOAD PREFERENCES"), ("title_gamepref.jpg", "GAME PREFERENCES"),
                        ("title_help.jpg", "HELP"), ("title_options.jpg", "OPTIONS"),
                        ("title_systeminfo.jpg", "SYSTEM INFORMATION")):
        write_jpeg(path(name), title_picture(say(label), 300, 40))
    worded_page_pictures(path, say)


def link_button(face, light, dark, text, label, width=248, height=30):
    canvas = Canvas(width, height, MAGENTA)
    canvas.bevel(0, 0, width, height, face, light, dark)
    canvas.caption(label, text, 2)
    canvas.cut_corners(3, MAGENTA)
    return canvas


def title_picture(label, width, height):
    canvas = Canvas(width, height, PANEL)
    canvas.caption(label, (230, 149, 31, 255), 2, (6, 0, width - 6, height))
    return canvas


def worded_page_pictures(path, say):
    """The buttons of the preference, help, menu and system-information pages."""
    links = (("community", "COMMUNITY"), ("forums", "FORUMS"), ("halvorixstore", "HALVORIX STORE"),
             ("techsupport", "TECHNICAL SUPPORT"), ("parentalcontrols", "PARENTAL CONTROLS"),
             ("repairtool", "REPAIR THE GAME"), ("sysinfo", "SYSTEM INFORMATION"), ("gamepref", "GAME PREFERENCES"),
             ("downloaderpref", "DOWNLOAD PREFERENCES"))
    for name, label in links:
        for state in ("normal", "over", "down", "disabled"):
            write_bmp(path("btn_%s_%s.bmp" % (name, state)), link_button(*STATES[state], say(label)), 24)
    # JPEG smears a key colour into the edges: these buttons fill their whole picture.
    for name, label, width, height in (("cancel", "CANCEL", 89, 36), ("restore", "RESTORE", 181, 21)):
        for state in ("normal", "over", "down", "disabled"):
            face, light, dark, text = STATES[state]
            button = Canvas(width, height, face)
            button.bevel(0, 0, width, height, face, light, dark)
            button.caption(say(label), text, 2)
            write_jpeg(path("btn_%s_%s.jpg" % (name, state)), button)


def plain_page_pictures(path):
    """The check boxes, slider, bullet and panel of the pages."""
    for state in ("normal", "over", "down"):
        face, light, dark, _ = STATES[state]
        box = Canvas(21, 21, MAGENTA)
        box.bevel(2, 2, 19, 19, (20, 22, 26, 255), dark, light)
        box.frame(2, 2, 19, 19, face)
        write_bmp(path("checkbox_%s.bmp" % state), box, 24)
    for name, colour in (("check_normal.bmp", (255, 190, 40, 255)), ("check_disabled.bmp", (120, 120, 120, 255))):
        mark = Canvas(21, 21, MAGENTA)
        mark.polygon([(5, 10), (9, 14), (16, 5), (17, 7), (9, 17), (4, 12)], colour)
        write_bmp(path(name), mark, 24)
    ball = Canvas(11, 19, MAGENTA)
    ball.bevel(0, 2, 11, 17, (200, 200, 210, 255), (255, 255, 255, 255), (90, 90, 100, 255))
    write_bmp(path("slidebar_ball.bmp"), ball, 24)
    bar = Canvas(161, 19, MAGENTA)
    bar.bevel(0, 7, 161, 12, (40, 40, 45, 255), (15, 15, 15, 255), (90, 90, 90, 255))
    write_bmp(path("slidebar_empty.bmp"), bar, 24)
    bullet = Canvas(8, 8, MAGENTA)
    bullet.polygon([(1, 0), (7, 4), (1, 8)], (230, 149, 31, 255))
    write_bmp(path("dialog_bullet.bmp"), bullet, 24)
    key = (0, 255, 255, 255)
    panel = Canvas(380, 90, key)
    panel.bevel(2, 2, 378, 88, (24, 30, 40, 255), (50, 60, 80, 255), (8, 10, 14, 255))
    write_bmp(path("downloader_preferences_box.bmp"), panel, 24)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    walkthrough, archive = sys.argv[1], os.path.abspath(sys.argv[2])
    folder = tempfile.mkdtemp(prefix="hxskin-")
    try:
        with multiprocessing.Pool(4) as pool:
            pool.starmap(build, [(folder, None)] + [(folder, locale) for locale in LOCALES])
        os.makedirs(os.path.dirname(archive), exist_ok=True)
        if os.path.exists(archive):
            os.remove(archive)
        subprocess.run([walkthrough, "create", archive, folder], check=True, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
