// A media placed in a film: the film's row (with its original language), its cut, main version
// and single episode row, and the slot that holds the media.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server/core/app.h"
#include "server/library/titles.h"

namespace brindel::transtest {

// The film's id.
inline int64_t placeInFilm(server::App& app, int64_t media, const std::string& originalLang) {
  auto tx = app.db->begin();
  EXPECT_TRUE(tx);
  if (!tx) return 0;
  auto film = tx->exec(
      "INSERT INTO works (kind, original_title, original_lang, created_at, updated_at) VALUES ('movie', 'Le Film', ?, 0, "
      "0)",
      originalLang);
  EXPECT_TRUE(film);
  if (!film) return 0;
  auto cut = server::newCut(*tx, film->lastInsertId, "tmdb", true, "");
  EXPECT_TRUE(cut);
  if (!cut) return 0;
  auto slot = server::ensureSlot(*tx, cut->version, server::cutEpisode(*tx, cut->cut));
  EXPECT_TRUE(slot);
  if (!slot) return 0;
  EXPECT_TRUE(tx->exec("INSERT INTO placements (media_id, slot_id, copy) VALUES (?, ?, ?)", media, *slot, media));
  EXPECT_TRUE(tx->commit());
  return film->lastInsertId;
}

}  // namespace brindel::transtest
