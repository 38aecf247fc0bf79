-- no_tries: the retired kind stemtry leaves with its rows. (Its chunks go with the chunks table's own step.)
DELETE FROM jobs WHERE kind = 'stemtry';
