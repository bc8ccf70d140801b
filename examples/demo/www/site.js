// Marks the navigation link of the page shown (the header is one file, included into every page).
for (const link of document.querySelectorAll('nav.site a')) {
  const target = new URL(link.href).pathname;
  const here = location.pathname;
  if (target === '/' ? here === '/' || here === '/index.html' : here.startsWith(target)) link.setAttribute('aria-current', 'page');
}
