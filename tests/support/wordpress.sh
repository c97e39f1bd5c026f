#!/usr/bin/env bash
# A real WordPress site from Debian's packages, for end-to-end tests and
# benchmarks. Source this file, then:
#   wordpress_site_create DIR   -> WORDPRESS_DOCROOT, WORDPRESS_DB
#   wordpress_site_drop DIR
#
# The site uses the packaged core in /usr/share/wordpress (ABSPATH) but none
# of Debian's configuration under /etc/wordpress: DIR/docroot holds a front
# controller and a wp-config.php of its own, and DIR/wp-content the content
# directory, whose plugins and themes link to the packaged ones:
#   plugins/akismet, plugins/http-authentication   active (Debian packages)
#   plugins/omx-idle                                installed, never activated
#   themes/twentytwentyone                          the active theme (Debian)
#   mu-plugins/omx-probe.php                        a must-use plugin (ours)
# The site URL follows the request's Host header, so the same installation
# serves any port and php-cgi runs alike.
#
# Needs the private MariaDB of tests/support/mariadb.sh running (same
# OMBRIX_MARIADB_DIR); each site gets a database of its own, dropped by
# wordpress_site_drop. Needs the Debian packages wordpress,
# wordpress-theme-twentytwentyone and wordpress-plugin-http-authentication.

WORDPRESS_CORE=${WORDPRESS_CORE:-/usr/share/wordpress}
_wordpress_support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

_wordpress_sql() {
  local sock
  sock=$(bash "$_wordpress_support/mariadb.sh" env | sed -n 's/^OMBRIX_TEST_MYSQL_SOCKET=//p')
  "$(command -v mariadb || command -v mysql)" --no-defaults --protocol=socket --socket="$sock" \
    -uroot -e "$1"
}

wordpress_site_create() {
  local dir=$1
  local packaged=$WORDPRESS_CORE/wp-content
  local p
  for p in "$WORDPRESS_CORE/wp-settings.php" "$packaged/plugins/akismet/akismet.php" \
      "$packaged/plugins/http-authentication/http-authentication.php" \
      "$packaged/themes/twentytwentyone/functions.php"; do
    if [ ! -f "$p" ]; then
      echo "wordpress.sh: $p missing (apt-get install wordpress wordpress-theme-twentytwentyone" \
        "wordpress-plugin-http-authentication)" >&2
      return 1
    fi
  done
  local sock
  sock=$(bash "$_wordpress_support/mariadb.sh" env | sed -n 's/^OMBRIX_TEST_MYSQL_SOCKET=//p')
  if ! bash "$_wordpress_support/mariadb.sh" status; then
    echo "wordpress.sh: MariaDB is not running on $sock (tests/support/mariadb.sh start)" >&2
    return 1
  fi

  mkdir -p "$dir/docroot" "$dir/wp-content/plugins" "$dir/wp-content/themes" \
    "$dir/wp-content/mu-plugins" "$dir/wp-content/uploads" "$dir/wp-content/plugins/omx-idle"
  ln -sfn "$packaged/plugins/akismet" "$dir/wp-content/plugins/akismet"
  ln -sfn "$packaged/plugins/http-authentication" "$dir/wp-content/plugins/http-authentication"
  ln -sfn "$packaged/themes/twentytwentyone" "$dir/wp-content/themes/twentytwentyone"

  WORDPRESS_DB="omx_wp_$(basename "$dir" | tr -c 'a-zA-Z0-9\n' '_')"
  export WORDPRESS_DB
  _wordpress_sql "DROP DATABASE IF EXISTS \`$WORDPRESS_DB\`; CREATE DATABASE \`$WORDPRESS_DB\`;
    GRANT ALL PRIVILEGES ON \`$WORDPRESS_DB\`.* TO 'ombrix'@'localhost'; FLUSH PRIVILEGES;" || return 1

  cat > "$dir/docroot/wp-config.php" <<PHP
<?php
define('DB_NAME', '$WORDPRESS_DB');
define('DB_USER', 'ombrix');
define('DB_PASSWORD', 'ombrix');
define('DB_HOST', 'localhost:$sock');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
\$table_prefix = 'wp_';
define('AUTH_KEY', 'omx-test-auth');
define('SECURE_AUTH_KEY', 'omx-test-secure-auth');
define('LOGGED_IN_KEY', 'omx-test-logged-in');
define('NONCE_KEY', 'omx-test-nonce');
define('AUTH_SALT', 'omx-test-auth-salt');
define('SECURE_AUTH_SALT', 'omx-test-secure-auth-salt');
define('LOGGED_IN_SALT', 'omx-test-logged-in-salt');
define('NONCE_SALT', 'omx-test-nonce-salt');
define('WP_CONTENT_DIR', '$dir/wp-content');
\$omx_host = isset(\$_SERVER['HTTP_HOST']) ? \$_SERVER['HTTP_HOST'] : 'localhost';
define('WP_HOME', 'http://' . \$omx_host);
define('WP_SITEURL', 'http://' . \$omx_host);
define('WP_CONTENT_URL', 'http://' . \$omx_host . '/wp-content');
// No background work inside page loads: no cron spawning, no update checks,
// no outgoing HTTP at all.
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_HTTP_BLOCK_EXTERNAL', true);
define('WP_DEBUG', false);
define('ABSPATH', '$WORDPRESS_CORE/');
require_once ABSPATH . 'wp-settings.php';
PHP

  # The front controller: what the packaged index.php and wp-blog-header.php
  # do, without the packaged wp-load.php (which would read /etc/wordpress).
  cat > "$dir/docroot/index.php" <<'PHP'
<?php
define('WP_USE_THEMES', true);
require __DIR__ . '/wp-config.php';
wp();
require ABSPATH . WPINC . '/template-loader.php';
PHP

  cat > "$dir/wp-content/mu-plugins/omx-probe.php" <<'PHP'
<?php
/*
 * Must-use plugin of the test site: a content filter that does a little
 * work of its own on every post shown.
 */
function omx_probe_words($text)
{
    $words = preg_split('/\s+/', strip_tags($text));
    return count(array_filter($words, 'strlen'));
}

$omx_probe = function ($content) {
    return $content . '<p class="omx-probe">' . omx_probe_words($content) . ' words</p>';
};
add_filter('the_content', $omx_probe);
add_filter('the_excerpt', $omx_probe);
PHP

  cat > "$dir/wp-content/plugins/omx-idle/omx-idle.php" <<'PHP'
<?php
/*
Plugin Name: Ombrix idle plugin
Description: Installed on the test site but never activated.
Version: 1.0
*/
function omx_idle_never_runs()
{
    return 'idle';
}
add_action('init', 'omx_idle_never_runs');
PHP

  cat > "$dir/install.php" <<'PHP'
<?php
/* Installs the site non-interactively: tables, admin user, a few posts,
 * the active plugins and the theme. */
$_SERVER['HTTP_HOST'] = 'localhost';
$_SERVER['REQUEST_URI'] = '/';
define('WP_INSTALLING', true);
require $argv[1] . '/wp-config.php';
// No mail from the installer.
function wp_new_blog_notification($blog_title, $blog_url, $user_id, $password) {}
require_once ABSPATH . 'wp-admin/includes/upgrade.php';
$result = wp_install('Ombrix test site', 'admin', 'admin@example.invalid', false, '',
                     'omx-admin-password');
if (is_wp_error($result) || empty($result['user_id'])) {
    fwrite(STDERR, "wp_install failed\n");
    exit(1);
}
for ($i = 1; $i <= 5; $i++) {
    wp_insert_post([
        'post_title' => "Test post $i",
        'post_content' => str_repeat("Paragraph $i of a post with a few words in it. ", 20),
        'post_status' => 'publish',
        'post_author' => $result['user_id'],
        'post_date' => sprintf('2024-01-%02d 10:00:00', $i),
    ]);
}
update_option('active_plugins', ['akismet/akismet.php', 'http-authentication/http-authentication.php']);
switch_theme('twentytwentyone');
echo "installed\n";
PHP
  # The system PHP, without the extension: the installer is not under test.
  if ! php "$dir/install.php" "$dir/docroot" > "$dir/install.log" 2>&1; then
    echo "wordpress.sh: installation failed:" >&2
    cat "$dir/install.log" >&2
    return 1
  fi
  grep -q '^installed$' "$dir/install.log" || { cat "$dir/install.log" >&2; return 1; }
  WORDPRESS_DOCROOT=$dir/docroot
  export WORDPRESS_DOCROOT
}

wordpress_site_drop() {
  local dir=$1
  local db
  db="omx_wp_$(basename "$dir" | tr -c 'a-zA-Z0-9\n' '_')"
  _wordpress_sql "DROP DATABASE IF EXISTS \`$db\`;" > /dev/null 2>&1 || true
}
