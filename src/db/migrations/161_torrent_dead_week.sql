-- torrent_dead_week: a download is given up after a week without a source, not a day.
UPDATE torrents SET error = 'nothing received in a week of downloading: no source shares it any more'
WHERE error = 'nothing received in a day of downloading: no source shares it any more';
UPDATE torrents SET error = 'no source gave its metadata in a week' WHERE error = 'no source gave its metadata in a day';
UPDATE release_blocklist SET reason = 'nothing received in a week of downloading: no source shares it any more'
WHERE reason = 'nothing received in a day of downloading: no source shares it any more';
UPDATE release_blocklist SET reason = 'no source gave its metadata in a week'
WHERE reason = 'no source gave its metadata in a day';
