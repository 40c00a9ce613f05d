#!/usr/bin/env python3
"""Writes demo_data.json, the fake sidecar's demo data set.

Deterministic: run it again after changing the tables below and commit both.
Times are relative to the fake's start ("now-3h"), so the demo always looks
recent; pictures, the PDF and the voice notes are made by the fake at start.
"""
import json
import os

ME = "4915550000000@s.whatsapp.net"

PEOPLE = [
    ("Ada Quist", "491555010001", 12), ("Bruno Lacerda", "491555010002", 40),
    ("Chiara Vento", "491555010003", 75), ("Dmitri Oblak", "491555010004", 110),
    ("Esme Harrow", "491555010005", 150), ("Farid Nasser", "491555010006", 190),
    ("Greta Lind", "491555010007", 220), ("Hugo Marchetti", "491555010008", 260),
    ("Ines Duarte", "491555010009", 300), ("Jonas Weber", "491555010010", 330),
    ("Kaia Moreno", "491555010011", 20), ("Lior Ben-Ami", "491555010012", 60),
    ("Mara Solberg", "491555010013", 95), ("Nils Petersen", "491555010014", 130),
    ("Olive Tran", "491555010015", 170), ("Pavel Novak", "491555010016", 205),
    ("Quinn Adeyemi", "491555010017", 240), ("Rosa Blanco", "491555010018", 280),
    ("Sami Koskinen", "491555010019", 315), ("Tess Okafor", "491555010020", 345),
    ("Umar Siddiqui", "491555010021", 30), ("Vera Holm", "491555010022", 85),
]

SMALL_TALK = [
    "Morning! Did you see the rain last night?",
    "Running ten minutes late, sorry",
    "No worries, grab a coffee on the way",
    "Can you send me the notes from Tuesday?",
    "Sure, give me a sec",
    "That restaurant by the river was great",
    "We should go again next month",
    "Happy to! Friday works for me",
    "Did the package arrive?",
    "Yes, this morning. Thanks!",
    "Let me check and get back to you",
    "Sounds good 👍",
    "Haha, classic",
    "Call later?",
    "After six is best",
    "I'll bring the charger",
]


def jid(number):
    return f"{number}@s.whatsapp.net"


class Chat:
    def __init__(self, cid, name, group=False, hue=0, unread=0):
        self.cid = cid
        self.name = name
        self.group = group
        self.hue = hue
        self.unread = unread
        self.messages = []
        self.counter = 0

    def add(self, minutes_ago, sender=None, text="", kind="text", media=None, file=None, reply=None):
        self.counter += 1
        mid = f"{self.cid.split('@')[0]}-m{self.counter:03d}"
        outgoing = sender is None
        name, number = ("", "") if outgoing else sender
        message = {
            "id": mid,
            "sender_jid": ME if outgoing else jid(number),
            "sender_display_name": "" if outgoing else name,
            "timestamp": f"now-{minutes_ago}m",
            "direction": "outgoing" if outgoing else "incoming",
            "type": kind,
            "text": text,
            "key_remote_jid": self.cid,
            "key_from_me": outgoing,
        }
        if self.group and not outgoing:
            message["key_participant_jid"] = jid(number)
        if media is not None:
            message["media"] = media
        if file is not None:
            message["file"] = file
        if reply is not None:
            target, target_sender = reply
            message.update({
                "reply_to_message_id": target["id"],
                "reply_to_sender_jid": target["sender_jid"],
                "reply_to_sender_display_name": target_sender,
                "reply_to_type": target["type"],
                "reply_to_text": target["text"],
            })
        self.messages.append(message)
        return message

    def react(self, minutes_ago, sender, target, emoji):
        media = {
            "reaction_target_message_id": target["id"],
            "reaction_target_chat_id": "",
            "reaction_target_from_me": target["direction"] == "outgoing",
            "reaction_target_sender_jid": target["sender_jid"],
            "reaction_emoji": emoji,
            "reaction_removed": False,
        }
        return self.add(minutes_ago, sender, emoji, kind="reaction", media=media)

    def to_json(self):
        chat = {
            "id": self.cid,
            "jid": self.cid,
            "name": self.name,
            "display_name": self.name,
            "is_group": self.group,
            "avatar": {"hue": self.hue},
            "messages": self.messages,
        }
        if self.unread:
            chat["history_unread_count"] = self.unread
        return chat


def picture(kind_hue, width=800, height=600, caption=""):
    return ({"kind": "image", "caption": caption, "file_name": "IMG.png"},
            {"generate": "picture", "width": width, "height": height, "hue": kind_hue})


def voice(seconds):
    return ({"kind": "audio", "file_name": "voice-note.wav"}, {"generate": "voice", "seconds": seconds})


def build():
    chats = []
    contacts = []
    for name, number, hue in PEOPLE:
        first = name.split(" ")[0]
        contacts.append({"id": jid(number), "jid": jid(number), "first_name": first, "push_name": first,
                         "full_name": name, "avatar": {"hue": hue}})

    # Direct chats: small talk, spread over the last days.
    for index, (name, number, hue) in enumerate(PEOPLE):
        chat = Chat(jid(number), name, hue=hue, unread=(index % 4 == 0) * (index % 3 + 1))
        person = (name, number)
        base = 30 + index * 173
        for line in range(6 + index % 5):
            text = SMALL_TALK[(index * 3 + line) % len(SMALL_TALK)]
            chat.add(base + (10 - line) * 7, None if line % 3 == 1 else person, text)
        chats.append(chat)

    ada, bruno, chiara, dmitri = [(p[0], p[1]) for p in PEOPLE[:4]]

    # Ada: photos, a reply and a reaction.
    chat = chats[0]
    media, file = picture(12, caption="The view from the ridge")
    photo = chat.add(25, ada, "The view from the ridge", kind="image", media=media, file=file)
    media, file = picture(30, 600, 800)
    chat.add(24, ada, "", kind="image", media=media, file=file)
    answer = chat.add(20, None, "Wow, where is that?", reply=(photo, "Ada Quist"))
    chat.react(19, ada, answer, "😄")
    chat.react(18, None, photo, "❤️")

    # Bruno: voice notes back and forth.
    chat = chats[1]
    media, file = voice(6)
    chat.add(15, bruno, "", kind="audio", media=media, file=file)
    media, file = voice(3.5)
    chat.add(12, None, "", kind="audio", media=media, file=file)
    chat.add(11, bruno, "Perfect, see you there")

    # Chiara: a PDF.
    chat = chats[2]
    chat.add(9, chiara, "Here is the itinerary for the trip")
    chat.add(8, chiara, "itinerary.pdf", kind="document",
             media={"kind": "document", "file_name": "itinerary.pdf", "caption": ""},
             file={"generate": "pdf", "title": "Trip itinerary", "pages": 3,
                   "lines": ["Day 1: arrive, check in, dinner at eight",
                             "Day 2: old town walk, museum in the afternoon",
                             "Day 3: boat trip, weather permitting",
                             "Day 4: free morning, train home at 16:10"]})
    chat.add(5, None, "Thanks! Printing it now")

    # Dmitri: a short clip and a sticker.
    chat = chats[3]
    dmitri = ("Dmitri Oblak", "491555010004")
    chat.add(561, dmitri, "Rain on the window", kind="video",
             media={"kind": "video", "file_name": "rain.avi", "caption": "Rain on the window"},
             file={"generate": "video", "seconds": 3, "width": 320, "height": 240, "hue": 210})
    chat.add(560, dmitri, "", kind="sticker",
             media={"kind": "sticker", "file_name": "sticker.png"},
             file={"generate": "picture", "width": 512, "height": 512, "hue": 48})

    # Groups.
    groups = [
        ("120363000000000001@g.us", "Climbing crew", 200, PEOPLE[0:6]),
        ("120363000000000002@g.us", "Flat 3B", 50, PEOPLE[6:10]),
        ("120363000000000003@g.us", "Book club", 280, PEOPLE[10:16]),
        ("120363000000000004@g.us", "Project Nightjar", 160, PEOPLE[14:22]),
        ("120363000000000005@g.us", "Family", 330, PEOPLE[18:22]),
        ("120363000000000006@g.us", "Saturday football", 100, PEOPLE[2:12]),
    ]
    for g, (gid, title, hue, members) in enumerate(groups):
        chat = Chat(gid, title, group=True, hue=hue, unread=(g % 2) * 5)
        people = [(p[0], p[1]) for p in members]
        base = 3 + g * 47
        last = None
        for line in range(14):
            sender = None if line % 5 == 4 else people[line % len(people)]
            text = SMALL_TALK[(g * 5 + line) % len(SMALL_TALK)]
            if line == 7 and last is not None:
                last = chat.add(base + (20 - line) * 3, sender, "Agreed with this", reply=(last, last["sender_display_name"] or "You"))
            else:
                last = chat.add(base + (20 - line) * 3, sender, text)
            if line in (3, 9):
                chat.react(base + (20 - line) * 3 - 1, people[(line + 1) % len(people)], last, ["👍", "😂", "🔥"][line % 3])
        if g == 0:
            media, file = picture(200, 1024, 640, "Top of the route!")
            chat.add(base + 1, people[1], "Top of the route!", kind="image", media=media, file=file)
            media, file = picture(215, 640, 1024)
            chat.add(base, people[2], "", kind="image", media=media, file=file)
            # A shared place, a deleted message and a long formatted message.
            chat.add(base + 19, people[3], "", kind="location",
                     media={"location_latitude": 47.3082, "location_longitude": 11.3806,
                            "location_name": "Nordkette car park",
                            "location_address": "Hungerburg, Innsbruck"})
            chat.add(base + 18, people[4], "", kind="deleted")
            chat.add(base + 17, None,
                     "Plan for *Saturday*:\n"
                     "* meet at the car park at ```07:30```\n"
                     "* bring the ~old~ new rope, @491555010002 has the quickdraws\n"
                     "* forecast: https://example.org/weather/innsbruck\n"
                     "If it rains we go to the climbing hall instead and grab lunch at the place "
                     "by the river afterwards, so nobody has to drive twice.")
        if g == 3:
            chat.add(base + 2, people[0], "nightjar-plan.pdf", kind="document",
                     media={"kind": "document", "file_name": "nightjar-plan.pdf"},
                     file={"generate": "pdf", "title": "Project Nightjar - plan",
                           "lines": ["Milestone 1: prototype by the end of the month",
                                     "Milestone 2: user interviews (8 people)",
                                     "Milestone 3: first release to friends"]})
            media, file = voice(8)
            chat.add(base + 1, people[3], "", kind="audio", media=media, file=file)
        chats.append(chat)

    # WhatsApp's status feed and a channel: the app keeps them out of its list.
    status = Chat("status@broadcast", "Status", hue=0)
    status.add(40, ada, "Status update")
    chats.append(status)
    channel = Chat("120363999999999999@newsletter", "Local news channel", hue=10)
    channel.add(50, None, "Morning headlines")
    chats.append(channel)

    return {
        "auth": {"state": "connected", "can_send": True, "requires_rescan": False,
                 "preserve_nuvra_chat_data": True, "qr_code": "", "reason": ""},
        "account": {"auth_state": "connected", "can_send": True, "push_name": "Demo User", "jid": ME},
        "own_jids": [ME],
        "device_id": "4915550000000:7@s.whatsapp.net",
        "contacts": contacts,
        "chats": [c.to_json() for c in chats],
    }


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo_data.json")
    with open(out, "w", encoding="utf-8") as handle:
        json.dump(build(), handle, ensure_ascii=False, indent=1)
        handle.write("\n")
