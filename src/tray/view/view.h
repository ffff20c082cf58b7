// The tray's derived status: Derive turns the agent's Status record (or a failed status call) into the View
// that the icon, the menu, the notifications and every page window show: the overall state and its icon,
// the title and message in the view's language, the problem with the button that fixes it, one line per
// protection check, and which actions are offered. Pure: no clock, no zone and no agent call of its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "localapi/records.h"

namespace ambertide::tray::view {

// The display time zone: the offset from UTC in force at an instant. The program passes the local zone.
using Zone = std::function<std::chrono::seconds(SystemTime)>;
Zone FixedZone(std::chrono::seconds offset);
inline Zone UTC() { return FixedZone(std::chrono::seconds(0)); }

struct Problem {
  std::string label;
  std::string text;
  std::string fix;        // omitted when empty: sync_policy, trust_ca or open_portal
  std::string fix_label;  // omitted when empty

  bool operator==(const Problem&) const = default;
};

struct CheckView {
  std::string id;
  std::string label;
  std::string state;  // as the agent gave it: ok, warn or fail (or info)
  std::string text;

  bool operator==(const CheckView&) const = default;
};

struct View {
  std::string State;  // off, setup, paused, attention, ai_paused, update or protected
  std::string Icon;   // off, attention, paused or protected
  std::string Title;
  std::string Message;
  std::optional<view::Problem> Problem;
  std::vector<CheckView> Checks;
  std::string Version;
  std::string VersionText;
  bool Managed = false;
  std::string Hostname;
  std::string Server;
  bool CanSync = false;
  bool CanUpdate = false;
  bool CanSignIn = false;
  std::string User;
  bool CanSignOut = false;
  bool CanPause = false;
  bool CanResume = false;
  bool CanReport = false;
  std::string SupportContact;
  std::string Lang;
  std::string OrgName;
  std::string HelpURL;

  bool operator==(const View&) const = default;
};

// The view of a status, or of a failed status call (err set) or a missing status: the "off" view.
// os_lang is the operating system's language (i18n::OS() when empty); it is the language of the "off"
// view and of a status whose language is not a tray language.
View Derive(const localapi::Status* status, const Error* err, SystemTime now, const Zone& loc,
            std::string_view os_lang = {});
View Derive(const Result<localapi::Status>& status, SystemTime now, const Zone& loc,
            std::string_view os_lang = {});

// How long ago t was, in lang: "just now", "{0} min ago", "{0} h ago" or "{0} d ago".
std::string Ago(SystemTime t, SystemTime now, std::string_view lang);

// t in the display zone: "15:04" when it falls on now's calendar day there, else the catalogue's date
// layout for "Jan 2, 15:04" in lang.
std::string Clock(SystemTime t, SystemTime now, const Zone& loc, std::string_view lang);

// Applies a date layout in the reference notation ("Jan", "2", "02", "1", "01", "15", "04"; everything
// else stands as it is) to t in the display zone.
std::string FormatLayout(std::string_view layout, SystemTime t, const Zone& loc);

// The label key of a check id; an unknown id reads as the id with each "_" made a space (untranslated).
std::string CheckLabel(std::string_view id, std::string_view lang);

// The View as the page receives it (keys in their fixed order, the optional ones left out when empty).
void WriteView(json::Writer& w, const View& v);
std::string EncodeView(const View& v);

}  // namespace ambertide::tray::view
